// Refusals of the access rules: a request its caller may not make, answered with the fixed
// "Not permitted" reply, or a change that would leave the office without an administrator,
// answered in the operation's own failure style. The processor frame answers both, rolls the
// request's transaction back and then writes the refusal to the audit trail in a transaction of
// its own (entity "refusal", the target as key, the reason as the one change), so an attempt
// leaves a trace even though it changed nothing.
#pragma once
#include <stdexcept>
#include <string>

namespace qv::governance {

class TRefusal : public std::runtime_error {
 public:
  // reason: the text of the failure reply (and of the audit entry); target: the user or role the
  // request was aimed at, "" when the frame should take it from the request.
  TRefusal(const std::string& reason, std::string target, bool notPermitted)
      : std::runtime_error(reason), target_(std::move(target)), notPermitted_(notPermitted) {}
  const std::string& Target() const { return target_; }
  // Answered with the fixed "Not permitted" reply rather than the operation's failure reply.
  bool NotPermitted() const { return notPermitted_; }

 private:
  std::string target_;
  bool notPermitted_;
};

// The caller lacks what the request needs: the fixed "Not permitted" reply.
class TNotPermitted : public TRefusal {
 public:
  explicit TNotPermitted(std::string target) : TRefusal("Not permitted", std::move(target), true) {}
};

}  // namespace qv::governance
