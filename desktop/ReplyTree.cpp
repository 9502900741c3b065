/*
 * Builds a TReplyNode tree from a reply document in one pass of a stream reader, and answers
 * lookups on it by child name. ParseReply keeps a stack of pointers to the open elements. Each
 * start tag appends a node under the top of the stack, each end tag pops it, and character data
 * joins the top node's text.
 */
#include "desktop/ReplyTree.h"

#include <QXmlStreamReader>

namespace qv::desktop {

const TReplyNode* TReplyNode::Child(const QString& name) const {
  for (const TReplyNode& child : Children) {
    if (child.Name == name) return &child;
  }
  return nullptr;
}

QString TReplyNode::Value(const QString& name) const {
  const TReplyNode* child = Child(name);
  return child ? child->Text : QString();
}

QList<const TReplyNode*> TReplyNode::Items(const QString& group, const QString& item) const {
  QList<const TReplyNode*> items;
  if (const TReplyNode* g = Child(group)) {
    for (const TReplyNode& child : g->Children) {
      if (child.Name == item) items.append(&child);
    }
  }
  return items;
}

std::optional<TReplyNode> ParseReply(const QByteArray& text, QString& error) {
  QXmlStreamReader reader(text);
  std::optional<TReplyNode> root;
  // Only ancestors of the element being read sit here. Growing a parent's Children can move its
  // earlier children, but those are closed by then, so no pointer here is left dangling.
  std::vector<TReplyNode*> open;  // the path from the root to the element being read
  int elements = 0;
  while (!reader.atEnd()) {
    switch (reader.readNext()) {
      case QXmlStreamReader::StartElement: {
        // Both bounds are checked before the node is made: with 32 elements open, a further start
        // tag ends the parse.
        if (++elements > kMaxReplyElements || static_cast<int>(open.size()) >= kMaxReplyDepth) {
          error = QStringLiteral("The reply is too large");
          return std::nullopt;
        }
        TReplyNode node{reader.name().toString(), {}, {}};
        if (open.empty()) {
          root = std::move(node);
          open.push_back(&*root);
        } else {
          open.back()->Children.push_back(std::move(node));
          open.push_back(&open.back()->Children.back());
        }
        break;
      }
      case QXmlStreamReader::EndElement:
        open.pop_back();
        break;
      case QXmlStreamReader::Characters:
        if (!open.empty()) open.back()->Text += reader.text();
        break;
      default:
        break;
    }
  }
  if (reader.hasError() || !root) {
    error = QStringLiteral("The reply is not a well-formed document: %1")
                .arg(reader.hasError() ? reader.errorString() : QStringLiteral("empty"));
    return std::nullopt;
  }
  return root;
}

}  // namespace qv::desktop
