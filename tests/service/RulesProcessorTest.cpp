// The rules file format, the three pattern forms and the judging of a connection, with the exact
// main.log lines of each decision.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/RulesProcessor.h"
#include "tests/support/TempFolder.h"

namespace qv {
namespace {

using Lines = std::vector<std::string>;

// Pairs the admission result with every line the judging logged, in logging order, so each test
// can compare the exact log.
struct TVerdict {
  bool Admitted;
  Lines Log;
};

// Parses the text with the given starting policy, then judges one address. The log lambda captures
// v by reference, which is fine here because v is only returned after JudgeConnection has
// finished.
TVerdict Judge(const std::string& rulesText, const std::string& address, const std::string& policy = "") {
  TRuleSet rules = ParseRules(rulesText, policy);
  TVerdict v{false, {}};
  v.Admitted = JudgeConnection(rules, address, [&](const std::string& line) { v.Log.push_back(line); });
  return v;
}

TEST(RulesFormat, KeywordLinesAndTheirEntries) {
  // Bad lines drop out: the lower-case keyword, the non-integer delay "x" and the bare "REJECT"
  // add nothing. Of the good lines, DELAY and REJECT entries come back sorted as text and ACCEPT
  // entries in file order.
  TRuleSet r = ParseRules(
      "POLICY REJECT\r\n"
      "DELAY 10.0.0.1 5\r\n"
      "DELAY 10.0.0.0/8   007\r\n"
      "REJECT 10.0.0.9 \r\n"
      "REJECT\t10.0.0.2\r\n"
      "ACCEPT 192.168.1.10-20\r\n"
      "ACCEPT 0.0.0.0\r\n"
      "LIMITMAX 10.1.1.1 -3\r\n"
      "ROUTE 10.2.2.2 host:99\r\n"
      "LOADBALANCERANDAM 10.3.3.3 a,b\r\n"
      "# comment\r\n"
      "\r\n"
      "accept 1.2.3.4\r\n"
      "DELAY 10.9.9.9 x\r\n"
      "REJECT\r\n",
      "");
  EXPECT_EQ(r.Policy, "REJECT");
  EXPECT_EQ(r.DelayRules, (Lines{"10.0.0.0/8=7", "10.0.0.1=5"}));  // sorted; integer rewritten
  EXPECT_EQ(r.RejectList, (Lines{"10.0.0.2", "10.0.0.9"}));        // sorted
  EXPECT_EQ(r.AcceptList, (Lines{"192.168.1.10-20", "0.0.0.0"}));   // file order
  EXPECT_EQ(r.LimitMaxRules, (Lines{"10.1.1.1=-3"}));
  EXPECT_EQ(r.RouteRules, (Lines{"10.2.2.2=host:99"}));
  EXPECT_EQ(r.LoadBalanceRules, (Lines{"10.3.3.3=a,b"}));
}

// Policy is the six characters after "POLICY" plus one separator, whatever they are. So "POLICY
// REJECT" gives " REJEC", and a short line gives only what is there.
TEST(RulesFormat, PolicyTakesCharactersEightToThirteenAsTheyStand) {
  struct Case {
    const char* text;
    const char* policy;
  } cases[] = {
      {"POLICY REJECT\r\n", "REJECT"},
      {"POLICY ACCEPT\n", "ACCEPT"},
      {"POLICY REJECT", "REJECT"},           // last line without a line end
      {"POLICY  REJECT\r\n", " REJEC"},      // two spaces: accept by default
      {"POLICY REJECTED\r\n", "REJECT"},
      {"POLICYXREJECT\r\n", "REJECT"},
      {"POLICY REJ\r\n", "REJ"},
      {"POLICY\r\n", ""},
      {"policy REJECT\r\n", "keep"},         // lower case: ignored
      {"REJECT 1.2.3.4\r\n", "keep"},        // no POLICY line: the policy stays
  };
  // The starting policy "keep" shows through whenever no line is taken as a POLICY line.
  for (const auto& c : cases) EXPECT_EQ(ParseRules(c.text, "keep").Policy, c.policy) << c.text;
}

TEST(RulesFormat, KeywordsAreOnlyPrefixes) {
  // "REJECTED" begins with REJECT; the pattern is the run after the six letters.
  EXPECT_EQ(ParseRules("REJECTED 1.2.3.4\n", "").RejectList, (Lines{"ED"}));
  // No separator is needed after the keyword; the pattern starts right after it.
  EXPECT_EQ(ParseRules("ACCEPT1.2.3.4\n", "").AcceptList, (Lines{"1.2.3.4"}));
}

// The filler is exactly 999 characters, so the REJECT text on the same physical line is read as a
// separate line.
TEST(RulesFormat, LongLinesAreReadInPiecesOf999) {
  // 999 characters fill the buffer; the rest of the line is read as a line of its own.
  std::string filler = "# " + std::string(997, 'x');
  TRuleSet r = ParseRules(filler + "REJECT 10.0.0.1\r\nACCEPT 10.0.0.2\r\n", "");
  EXPECT_EQ(r.RejectList, (Lines{"10.0.0.1"}));
  EXPECT_EQ(r.AcceptList, (Lines{"10.0.0.2"}));
  // a line of exactly 999 characters is one line; its line end makes an empty one
  std::string exact = "REJECT 10.0.0.3 " + std::string(999 - 16, ' ');
  EXPECT_EQ(ParseRules(exact + "\nREJECT 10.0.0.4\n", "").RejectList, (Lines{"10.0.0.3", "10.0.0.4"}));
}

// Three forms are tested: a network with a prefix length, a range over the last octet, and a
// single address. A single address is compared as text, so zero-padded octets never match.
TEST(RulesPatterns, Matching) {
  struct Case {
    const char* pattern;
    const char* address;
    bool matches;
  } cases[] = {
      {"192.168.1.0/24", "192.168.1.77", true},
      {"192.168.1.0/24", "192.168.2.77", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.1.2.3/0", "200.1.1.1", true},        // /0 matches every address
      {"10.1.2.3/40", "10.1.2.3", true},        // above 32 counts as 32
      {"10.1.2.3/40", "10.1.2.4", false},
      {"10.1.2.3/32", "10.1.2.3", true},
      {"192.168.1.10-20", "192.168.1.10", true},
      {"192.168.1.10-20", "192.168.1.20", true},
      {"192.168.1.10-20", "192.168.1.15", true},
      {"192.168.1.10-20", "192.168.1.9", false},
      {"192.168.1.10-20", "192.168.1.21", false},
      {"192.168.1.10-20", "192.168.2.15", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.001.007", "192.168.1.7", false},  // single addresses compare as text
      {"0.0.0.0", "8.8.4.4", true},
      {"10.0.0.0/8-9", "10.1.1.1", false},  // "/" decides before "-": a network with a bad prefix
      // An IPv6 client (named by a load balancer): only the patterns for every address match it.
      {"0.0.0.0", "2001:db8::7", true},
      {"10.1.2.3/0", "2001:db8::7", true},
      {"0.0.0.0/1", "2001:db8::7", false},
      {"2001:db8::7", "2001:db8::7", true},
      {"192.168.1.10-20", "2001:db8::7", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PatternMatches(c.pattern, c.address), c.matches) << c.pattern << " vs " << c.address;
}

// Each of these has a malformed number in the network or range form. Such patterns must both fail
// validation and match nothing.
TEST(RulesPatterns, NumbersThatAreNotNumbersNeverMatch) {
  const char* invalid[] = {"192.168.1.10-192.168.1.20", "10.0.0.0/x", "10.0.0/8", "a.b.c.d/8",
                           "10.0.0.300/8", "10.0.0.1-", "10.0.0.x-5", "/8", "-5"};
  for (const char* p : invalid) {
    EXPECT_FALSE(IsValidPattern(p)) << p;
    EXPECT_FALSE(PatternMatches(p, "192.168.1.15")) << p;
    EXPECT_FALSE(PatternMatches(p, "10.0.0.1")) << p;
  }
  // A pattern without a network or range mark, even "whatever", counts as valid, since it is only
  // ever compared as text.
  for (const char* p : {"10.0.0.0/8", "10.0.0.1-9", "whatever", "0.0.0.0"}) EXPECT_TRUE(IsValidPattern(p)) << p;
}

// With no rules and no policy, every address is admitted and nothing is logged.
TEST(ConnectGate, EmptyRulesLetEveryoneThroughSilently) {
  TVerdict v = Judge("", "10.1.2.3");
  EXPECT_TRUE(v.Admitted);
  EXPECT_TRUE(v.Log.empty());
}

TEST(ConnectGate, RejectByDefaultWithAcceptAll) {
  for (const char* address : {"10.0.0.1", "192.168.77.5"}) {
    TVerdict v = Judge("POLICY REJECT\r\nACCEPT 0.0.0.0\r\n", address);
    EXPECT_TRUE(v.Admitted);
    EXPECT_EQ(v.Log, (Lines{std::string(address) + " Accepted as per rules."}));
  }
}

TEST(ConnectGate, RejectByDefaultWithNetworkAndException) {
  const std::string rules = "POLICY REJECT\r\nACCEPT 10.0.0.0/8\r\nREJECT 10.0.0.5\r\n";
  TVerdict both = Judge(rules, "10.0.0.5");
  EXPECT_FALSE(both.Admitted);
  EXPECT_EQ(both.Log, (Lines{"10.0.0.5 Accepted as per rules.", "10.0.0.5 Rejecting as per rules."}));
  TVerdict inside = Judge(rules, "10.0.0.6");
  EXPECT_TRUE(inside.Admitted);
  EXPECT_EQ(inside.Log, (Lines{"10.0.0.6 Accepted as per rules."}));
  TVerdict outside = Judge(rules, "192.168.0.1");
  EXPECT_FALSE(outside.Admitted);
  EXPECT_EQ(outside.Log, (Lines{"192.168.0.1 Rejecting as per default policy."}));
}

// Under the default accept policy, the range accept overrides the catch-all reject. The expected
// accepted line begins with a space, and the test checks exactly that text.
TEST(ConnectGate, AcceptByDefaultRejectAllButARange) {
  const std::string rules = "REJECT 0.0.0.0\r\nACCEPT 192.168.1.10-20\r\n";
  for (int last : {10, 15, 20}) {
    std::string address = "192.168.1." + std::to_string(last);
    TVerdict v = Judge(rules, address);
    EXPECT_TRUE(v.Admitted) << address;
    EXPECT_EQ(v.Log, (Lines{" " + address + " Accepted as per rules."}));  // begins with a space
  }
  TVerdict v = Judge(rules, "192.168.1.21");
  EXPECT_FALSE(v.Admitted);
  EXPECT_EQ(v.Log, (Lines{"192.168.1.21 Rejecting as per rules."}));
}

// " REJEC" is not "REJECT", so the policy acts as accept. A lower-case "policy" line is ignored,
// which leaves the policy empty.
TEST(ConnectGate, PolicyWithTwoSpacesMeansAcceptByDefault) {
  TVerdict v = Judge("POLICY  REJECT\r\n", "10.9.9.9");
  EXPECT_TRUE(v.Admitted);
  EXPECT_TRUE(v.Log.empty());
  EXPECT_TRUE(Judge("policy REJECT\r\n", "10.9.9.9").Admitted);
}

TEST(ConnectGate, InvalidPatternIsSkippedAndOthersStillJudge) {
  const std::string rules = "POLICY REJECT\r\nACCEPT 192.168.1.10-192.168.1.20\r\nACCEPT 192.168.1.0/24\r\n";
  EXPECT_TRUE(Judge(rules, "192.168.1.15").Admitted);
  EXPECT_FALSE(Judge(rules, "192.168.2.15").Admitted);
}

// A client that a load balancer names by its IPv4-mapped IPv6 address is the IPv4 client: the
// IPv4 patterns judge it, and the log names it as such. Other IPv6 addresses stay as they are.
TEST(ConnectGate, IPv4MappedAddressesAreJudgedAsIPv4) {
  const std::string rules = "REJECT 10.0.0.0/8\r\nREJECT 192.168.1.10-20\r\nREJECT 172.16.0.9\r\n";
  struct Case {
    const char* Peer;
    bool Admitted;
    const char* Logged;
  } cases[] = {{"::ffff:10.1.2.3", false, "10.1.2.3 Rejecting as per rules."},
               {"::FFFF:192.168.1.15", false, "192.168.1.15 Rejecting as per rules."},
               {"0:0:0:0:0:ffff:ac10:9", false, "172.16.0.9 Rejecting as per rules."},
               {"::ffff:192.168.1.21", true, nullptr},
               {"2001:db8::10.1.2.3", true, nullptr},
               {"::10.1.2.3", true, nullptr}};
  for (const Case& c : cases) {
    const TVerdict v = Judge(rules, c.Peer);
    EXPECT_EQ(v.Admitted, c.Admitted) << c.Peer;
    EXPECT_EQ(v.Log, c.Logged ? Lines{c.Logged} : Lines{}) << c.Peer;
  }
  EXPECT_EQ(JudgedAddress("2001:db8::1"), "2001:db8::1");
  // IsAccepted also unmaps the address, so a rule set queried directly judges the same way as
  // JudgeConnection.
  EXPECT_TRUE(ParseRules("POLICY REJECT\r\nACCEPT 10.0.0.0/8\r\n", "").IsAccepted("::ffff:10.0.0.1"));
}

// Members are built in declaration order: dir and log exist before rules, whose constructor needs
// the file path and whose callback writes into log.
class RulesFile : public ::testing::Test {
 protected:
  test::TTempFolder dir;
  Lines log;
  TRulesProcessor rules{(dir / "rules.txt").string(), [this](const std::string& l) { log.push_back(l); }};
};

TEST_F(RulesFile, MissingFileGivesEmptyListsAndKeepsPolicy) {
  test::WriteFile(dir / "rules.txt", "POLICY REJECT\r\nACCEPT 10.0.0.1\r\nREJECT 10.0.0.2\r\n");
  EXPECT_TRUE(rules.Load());
  std::filesystem::remove(dir / "rules.txt");
  EXPECT_FALSE(rules.Load());
  auto now = rules.Current();
  EXPECT_EQ(now->Policy, "REJECT");
  EXPECT_TRUE(now->AcceptList.empty());
  EXPECT_TRUE(now->RejectList.empty());
  EXPECT_FALSE(rules.Judge("10.0.0.1"));
  EXPECT_EQ(log.back(), "10.0.0.1 Rejecting as per default policy.");
}

// The policy changes only when a loaded file has its own POLICY line.
TEST_F(RulesFile, PolicySurvivesAReloadWithoutPolicyLine) {
  test::WriteFile(dir / "rules.txt", "POLICY REJECT\r\n");
  rules.Load();
  test::WriteFile(dir / "rules.txt", "ACCEPT 10.0.0.1\r\n");
  rules.Load();
  EXPECT_EQ(rules.Current()->Policy, "REJECT");
  EXPECT_TRUE(rules.Judge("10.0.0.1"));
  EXPECT_FALSE(rules.Judge("10.0.0.2"));
  test::WriteFile(dir / "rules.txt", "POLICY ACCEPT\r\n");
  rules.Load();
  EXPECT_TRUE(rules.Judge("10.0.0.2"));
}

TEST_F(RulesFile, LoadNamesEachInvalidPatternOnce) {
  test::WriteFile(dir / "rules.txt", "ACCEPT 192.168.1.10-192.168.1.20\r\nREJECT 10.0.0.0/abc\r\nREJECT 10.0.0.1\r\n");
  rules.Load();
  // Exactly two lines are logged, the reject-list pattern first; the valid pattern produces no log
  // line.
  EXPECT_EQ(log, (Lines{"Ignoring invalid rule pattern: 10.0.0.0/abc",
                        "Ignoring invalid rule pattern: 192.168.1.10-192.168.1.20"}));
  // The policy is accept by default here, so only the valid reject entry refuses an address.
  EXPECT_FALSE(rules.Judge("10.0.0.1"));
  EXPECT_TRUE(rules.Judge("10.0.0.7"));
}

TEST_F(RulesFile, JudgingDuringReloadsSeesWholeSets) {
  // Two sets that differ in every list; a judging must see one of them as a whole: with set A
  // 10.0.0.1 is admitted and 10.0.0.2 closed, with set B the other way round.
  const std::string a = "POLICY REJECT\r\nACCEPT 10.0.0.1\r\n";
  const std::string b = "POLICY REJECT\r\nACCEPT 10.0.0.2\r\n";
  test::WriteFile(dir / "rules.txt", a);
  // nullptr is passed as the log callback, so the judging threads share no log vector.
  TRulesProcessor quiet((dir / "rules.txt").string(), nullptr);
  quiet.Load();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> judges;
  for (int t = 0; t < 4; ++t)
    judges.emplace_back([&] {
      while (!done) {
        // Taking one snapshot per loop means both lookups read the same set. A mismatch or a wrong
        // policy can then come only from a set built partly from two files.
        auto set = quiet.Current();
        bool one = set->IsAccepted("10.0.0.1"), two = set->IsAccepted("10.0.0.2");
        if (one == two || set->Policy != "REJECT") ++torn;
      }
    });
  for (int i = 0; i < 100; ++i) {
    // The file is written under another name and renamed over the original, so each Load sees one
    // whole file. Even i writes b, odd i writes a.
    test::WriteFile(dir / "rules.tmp", i % 2 ? a : b);
    std::filesystem::rename(dir / "rules.tmp", dir / "rules.txt");
    quiet.Load();
  }
  done = true;
  for (auto& j : judges) j.join();
  // With set A or set B alone, exactly one of the two addresses is accepted, so any equal pair
  // counts as torn.
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace qv
