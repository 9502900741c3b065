// ReplyTree: a reply document of the service as a small tree of elements (name, text, children),
// read with bounds on its depth and its number of elements, for the Books tab to walk.
#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>
#include <vector>

namespace qv::desktop {

struct TReplyNode {
  QString Name;
  QString Text;  // the element's own character data
  std::vector<TReplyNode> Children;

  // The first child of that name, or nullptr.
  const TReplyNode* Child(const QString& name) const;
  // The text of the first child of that name; "" when there is none.
  QString Value(const QString& name) const;
  // The children of the first child named group that are named item, in order.
  QList<const TReplyNode*> Items(const QString& group, const QString& item) const;
};

inline constexpr int kMaxReplyDepth = 32;
inline constexpr int kMaxReplyElements = 4'000'000;

// The document element of text; nullopt (with error set) when the text is not a well-formed
// document or passes the bounds.
std::optional<TReplyNode> ParseReply(const QByteArray& text, QString& error);

}  // namespace qv::desktop
