#include "processor/xml/DocumentScan.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>

#include "processor/xml/RequestDocument.h"

namespace qv::xml {
namespace {

// The parser's character classes: a name starts with a letter, '_', ':' or any byte above 0x7F
// and goes on with those, digits, '-' and '.'.
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsNameStart(unsigned char c) {
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool IsNameChar(unsigned char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// XML 1.0's Char production: a character reference to anything else (NUL, other control
// characters, surrogates) is refused like the raw character would be.
bool IsXmlChar(unsigned long c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Whether rest (the text after '&') begins with a predefined entity or a character reference.
bool IsReference(std::string_view rest) {
  static constexpr std::string_view kEntities[] = {"lt;", "gt;", "amp;", "apos;", "quot;"};
  for (auto e : kEntities) {
    if (rest.substr(0, e.size()) == e) return true;
  }
  if (rest.empty() || rest[0] != '#') return false;
  std::size_t j = 1;
  const bool hex = rest.size() > 1 && rest[1] == 'x';
  if (hex) ++j;
  const std::size_t start = j;
  unsigned long code = 0;
  for (; j < rest.size(); ++j) {
    const unsigned char d = static_cast<unsigned char>(rest[j]);
    if (!(hex ? std::isxdigit(d) : std::isdigit(d))) break;
    const unsigned digit = std::isdigit(d) ? d - '0' : std::tolower(d) - 'a' + 10;
    code = std::min(code * (hex ? 16 : 10) + digit, 0x110000UL);  // anything beyond stays out of range
  }
  return j > start && j < rest.size() && rest[j] == ';' && IsXmlChar(code);
}

// Outside comments, CDATA sections and processing instructions every '&' must begin one of the
// five predefined entities or a character reference, and no control character may appear; a NUL
// byte may appear nowhere.
void CheckCharactersAndReferences(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) throw TXmlError("Invalid character in document");
  std::size_t i = 0;
  auto skipTo = [&](std::string_view end) {
    const auto pos = text.find(end, i);
    if (pos == std::string_view::npos) throw TXmlError("Unterminated markup");
    i = pos + end.size();
  };
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') throw TXmlError("Invalid character in document");
    if (text.compare(i, 4, "<!--") == 0) { i += 4; skipTo("-->"); continue; }
    if (text.compare(i, 9, "<![CDATA[") == 0) { i += 9; skipTo("]]>"); continue; }
    if (text.compare(i, 2, "<?") == 0) { i += 2; skipTo("?>"); continue; }
    if (text.compare(i, 9, "<!DOCTYPE") == 0) throw TXmlError("Document type declarations are not accepted");
    if (c == '&' && !IsReference(text.substr(i + 1))) throw TXmlError("Undefined or malformed entity reference");
    ++i;
  }
}

// The attribute names of one start tag, at most kMaxAttributes of them, kept in place.
class TNames {
 public:
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  void push_back(std::string_view name) { names_[size_++] = name; }
  const std::string_view* begin() const { return names_.data(); }
  const std::string_view* end() const { return names_.data() + size_; }

 private:
  std::array<std::string_view, kMaxAttributes> names_{};
  std::size_t size_ = 0;
};

constexpr const char* kUnrecognizedTag = "Could not determine tag type";
constexpr const char* kBadPi = "Error parsing document declaration/processing instruction";
constexpr const char* kBadComment = "Error parsing comment";
constexpr const char* kBadCdata = "Error parsing CDATA section";
constexpr const char* kBadDoctype = "Error parsing document type declaration";
constexpr const char* kBadStartElement = "Error parsing start element tag";
constexpr const char* kBadAttribute = "Error parsing element attribute";
constexpr const char* kBadEndElement = "Error parsing end element tag";
constexpr const char* kMismatch = "Start-end tags mismatch";

// One pass over the markup. The position i_ only moves forward; every step reads a bounded
// amount of state (the open-element stack, the attribute names of the current tag).
class TScanner {
 public:
  TScanner(std::string_view text, const char* child) : t_(text), child_(child ? child : "") {}

  TChildContent Run(bool bom) {
    if (bom && t_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    while (i_ < t_.size()) {
      if (t_[i_] == '<') Markup();
      else Text();
    }
    if (depth_ > 0) Fail(kMismatch, t_.size());
    if (textOutside_) throw TXmlError("Text outside the document element");
    if (roots_ == 0) throw TXmlError("No document element found");
    if (roots_ > 1) throw TXmlError("More than one document element");
    if (duplicate_) throw TXmlError("Duplicate attribute " + *duplicate_);
    return found_;
  }

 private:
  enum class TTagEnd { Open, Closed };
  struct TOpen {
    std::size_t Name;
    std::size_t Length;
  };

  unsigned char At(std::size_t i) const { return i < t_.size() ? static_cast<unsigned char>(t_[i]) : 0; }

  [[noreturn]] void Fail(const char* what, std::size_t at) const {
    throw TXmlError(std::string(what) + " at offset " + std::to_string(std::min(at, t_.size())));
  }

  std::size_t NameEnd(std::size_t from) const {
    while (IsNameChar(At(from))) ++from;
    return from;
  }

  void SkipSpaces() {
    while (IsSpace(At(i_))) ++i_;
  }

  // Text up to the next '<': anywhere inside the document element; beside it only white space.
  void Text() {
    const std::size_t next = std::min(t_.find('<', i_), t_.size());
    if (depth_ == 0) {
      for (std::size_t j = i_; j < next && !textOutside_; ++j) textOutside_ = !IsSpace(At(j));
    }
    i_ = next;
  }

  void Markup() {
    const unsigned char c = At(i_ + 1);
    if (IsNameStart(c)) return StartTag();
    if (c == '/') return EndTag();
    if (c == '?') return Question();
    if (c == '!') return Exclamation();
    Fail(kUnrecognizedTag, i_ + 1);
  }

  void StartTag() {
    const std::size_t name = i_ + 1;
    const std::size_t nameEnd = NameEnd(name);
    if (depth_ == kMaxDepth) {
      Fail(("Elements nested deeper than " + std::to_string(kMaxDepth) + " levels").c_str(), i_);
    }
    Push(name, nameEnd - name);
    i_ = nameEnd;
    TTagEnd end;
    const unsigned char c = At(i_);
    if (c == '>') {
      ++i_;
      end = TTagEnd::Open;
    } else if (c == '/') {
      if (At(i_ + 1) != '>') Fail(kBadStartElement, i_ + 1);
      i_ += 2;
      end = TTagEnd::Closed;
    } else if (IsSpace(c)) {
      end = Attributes(std::string_view::npos);
    } else {
      Fail(kBadStartElement, i_);
    }
    if (capturing_ == depth_ && found_.Begin == 0) found_.Begin = i_;
    if (end == TTagEnd::Closed) Pop(i_);
  }

  // The attributes of a start tag (or of a declaration, which ends at stop, where its "?>"
  // begins): name, optional blanks, '=', optional blanks, a quoted value; blanks between them.
  TTagEnd Attributes(std::size_t stop) {
    names_.clear();
    while (true) {
      SkipSpaces();
      if (i_ == stop) {
        i_ += 2;
        return TTagEnd::Closed;
      }
      const unsigned char c = At(i_);
      if (IsNameStart(c)) {
        Attribute(stop);
      } else if (c == '/') {
        if (At(i_ + 1) != '>') Fail(kBadStartElement, i_ + 1);
        i_ += 2;
        CheckDuplicates();
        return TTagEnd::Closed;
      } else if (c == '>' && stop == std::string_view::npos) {
        ++i_;
        CheckDuplicates();
        return TTagEnd::Open;
      } else {
        Fail(kBadStartElement, i_);
      }
    }
  }

  void Attribute(std::size_t stop) {
    const std::size_t name = i_;
    i_ = NameEnd(i_);
    if (stop == std::string_view::npos) {
      if (names_.size() == kMaxAttributes) {
        Fail(("Element with more than " + std::to_string(kMaxAttributes) + " attributes").c_str(), name);
      }
      names_.push_back(t_.substr(name, i_ - name));
    }
    SkipSpaces();
    if (At(i_) != '=') Fail(kBadAttribute, i_);
    ++i_;
    SkipSpaces();
    const unsigned char quote = At(i_);
    if (quote != '"' && quote != '\'') Fail(kBadAttribute, i_);
    const std::size_t close = t_.find(static_cast<char>(quote), i_ + 1);
    if (close == std::string_view::npos || close >= stop) Fail(kBadAttribute, i_ + 1);
    i_ = close + 1;
    if (IsNameStart(At(i_))) Fail(kBadAttribute, i_);
  }

  // The first attribute named twice in one element is reported once the rest of the document
  // has been found well-formed, as the parser's own errors come first.
  void CheckDuplicates() {
    if (duplicate_ || names_.size() < 2) return;
    std::array<std::string_view, kMaxAttributes> sorted;
    const auto end = std::copy(names_.begin(), names_.end(), sorted.begin());
    std::sort(sorted.begin(), end);
    const auto twice = std::adjacent_find(sorted.begin(), end);
    if (twice != end) duplicate_ = std::string(*twice);
  }

  void EndTag() {
    const std::size_t name = i_ + 2;
    if (depth_ == 0) Fail(kMismatch, name);
    const TOpen& open = open_[depth_ - 1];
    const std::size_t nameEnd = NameEnd(name);
    if (t_.substr(name, nameEnd - name) != t_.substr(open.Name, open.Length)) Fail(kMismatch, name);
    i_ = nameEnd;
    SkipSpaces();
    if (At(i_) != '>') Fail(kBadEndElement, i_);
    Pop(name - 2);
    ++i_;
  }

  void Push(std::size_t name, std::size_t length) {
    if (depth_ == 0) ++roots_;
    if (capturing_ > 0 && depth_ >= capturing_) found_.HoldsElements = true;
    if (depth_ == 1 && !found_.Found && !child_.empty() && t_.substr(name, length) == child_) {
      found_.Found = true;
      capturing_ = 2;
    }
    open_[static_cast<std::size_t>(depth_++)] = {name, length};
  }

  // Closes the innermost element; endTag is where its end tag (or the end of its empty tag) is.
  void Pop(std::size_t endTag) {
    if (capturing_ == depth_) {
      found_.End = std::max(found_.Begin, endTag);
      capturing_ = 0;
    }
    --depth_;
  }

  // "<?target ...?>": a processing instruction, or the declaration ("xml" in any case), which
  // only the document level may hold and whose content is read as attributes.
  void Question() {
    const std::size_t target = i_ + 2;
    if (!IsNameStart(At(target))) Fail(kBadPi, target);
    const std::size_t targetEnd = NameEnd(target);
    const bool declaration = targetEnd - target == 3 && (At(target) | 0x20) == 'x' &&
                             (At(target + 1) | 0x20) == 'm' && (At(target + 2) | 0x20) == 'l';
    if (declaration && depth_ > 0) Fail(kBadPi, targetEnd);
    i_ = targetEnd;
    const unsigned char c = At(i_);
    if (c == '?') {
      if (At(i_ + 1) != '>') Fail(kBadPi, i_ + 1);
      i_ += 2;
      return;
    }
    if (!IsSpace(c)) Fail(kBadPi, i_);
    SkipSpaces();
    const std::size_t end = t_.find("?>", i_);
    if (end == std::string_view::npos) Fail(kBadPi, t_.size());
    if (declaration) Attributes(end);
    else i_ = end + 2;
  }

  void Exclamation() {
    const std::string_view rest = t_.substr(i_ + 2);
    if (rest.substr(0, 1) == "-") {
      if (rest.substr(0, 2) != "--") Fail(kBadComment, i_ + 3);
      SkipPast("-->", i_ + 4, kBadComment);
    } else if (rest.substr(0, 1) == "[") {
      if (rest.substr(0, 7) != "[CDATA[") Fail(kBadCdata, i_ + 3);
      if (depth_ == 0) textOutside_ = true;
      SkipPast("]]>", i_ + 9, kBadCdata);
    } else if (rest.substr(0, 7) == "DOCTYPE") {
      Fail(kBadDoctype, i_);
    } else {
      Fail(kUnrecognizedTag, i_ + 2);
    }
  }

  void SkipPast(std::string_view end, std::size_t from, const char* failure) {
    const std::size_t at = t_.find(end, from);
    if (at == std::string_view::npos) Fail(failure, from);
    i_ = at + end.size();
  }

  std::string_view t_;
  std::string_view child_;
  std::size_t i_ = 0;
  std::array<TOpen, kMaxDepth> open_{};
  int depth_ = 0;
  int roots_ = 0;
  bool textOutside_ = false;
  TNames names_;  // attribute names of the current start tag
  std::optional<std::string> duplicate_;
  int capturing_ = 0;  // the depth of the element whose content is looked for, while it is open
  TChildContent found_;
};

}  // namespace

TChildContent ScanDocument(std::string_view text, const char* child, bool bom) {
  CheckCharactersAndReferences(text);
  return TScanner(text, child).Run(bom);
}

}  // namespace qv::xml
