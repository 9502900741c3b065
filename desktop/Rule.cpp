/*
 * Runs the Add Rule dialog: radio buttons choose how the rule names addresses, masked boxes take
 * the address parts, and a combo box picks REJECT or ACCEPT. AskRule clears RuleText, runs the
 * dialog modally and returns RuleText. Only Button3Click fills RuleText, after BuildRule has
 * checked the boxes of the checked radio button and joined the type word to the address text.
 * Cancel, closing the window, or any failed check leaves it empty.
 */
#include "desktop/Rule.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "desktop/DesktopTexts.h"
#include "desktop/ModalDialogs.h"

namespace qv::desktop {
namespace {

// Four groups of up to three digits with fixed dots; unfilled digits read back as blanks.
const QString kAddressMask = QStringLiteral("000.000.000.000; ");
// Up to three digits, for the CIDR prefix length or the last part of a range.
const QString kNumberMask = QStringLiteral("000; ");

QLineEdit* MaskedBox(const char* name, const QString& mask, int width, QWidget* parent) {
  auto* box = new QLineEdit(parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setInputMask(mask);
  box->setFixedWidth(width);
  // A disabled box shows the grey of scroll bars; an enabled one the window colour.
  box->setStyleSheet(QStringLiteral("QLineEdit:disabled { background: palette(button); }"));
  return box;
}

QRadioButton* Radio(const char* name, const QString& caption, QWidget* parent) {
  auto* radio = new QRadioButton(caption, parent);
  radio->setObjectName(QString::fromLatin1(name));
  return radio;
}

QString WithoutBlanks(const QLineEdit* box) {
  QString text = box->text();
  text.remove(QLatin1Char(' '));
  return text;
}

// One "%d" of scanf: optional blanks, an optional sign, at least one digit.
bool ScanNumber(const QString& text, qsizetype& at, long long& value) {
  while (at < text.size() && text[at].isSpace()) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == QLatin1Char('+') || text[at] == QLatin1Char('-'))) {
    negative = text[at] == QLatin1Char('-');
    ++at;
  }
  const qsizetype first = at;
  long long number = 0;
  while (at < text.size() && text[at] >= QLatin1Char('0') && text[at] <= QLatin1Char('9')) {
    // Clamping at 2^40 keeps a long run of digits from overflowing while still landing above 255,
    // so IsValidAddress rejects it.
    number = std::min<long long>(number * 10 + (text[at].unicode() - '0'), 1LL << 40);
    ++at;
  }
  // No digit after the blanks and the sign means no match; the caller stops on false.
  if (at == first) return false;
  value = negative ? -number : number;
  return true;
}

}  // namespace

TForm33::TForm33(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("Form33"));
  setWindowTitle(QStringLiteral("Add Rule"));
  setFont(DesktopFont());

  auto* group = new QGroupBox(QStringLiteral("Rule Applies to"), this);
  RadioButton4 = Radio("RadioButton4", QStringLiteral("All IPs"), group);
  RadioButton1 = Radio("RadioButton1", QStringLiteral("Single IP"), group);
  RadioButton2 = Radio("RadioButton2", QStringLiteral("CIDR Block"), group);
  RadioButton3 = Radio("RadioButton3", QStringLiteral("IP Range"), group);
  const int addressWidth = fontMetrics().horizontalAdvance(QStringLiteral("000.000.000.000")) + 14;
  const int numberWidth = fontMetrics().horizontalAdvance(QStringLiteral("000")) + 14;
  singleip = MaskedBox("singleip", kAddressMask, addressWidth, group);
  cidr1 = MaskedBox("cidr1", kAddressMask, addressWidth, group);
  cidr2 = MaskedBox("cidr2", kNumberMask, numberWidth, group);
  range1 = MaskedBox("range1", kAddressMask, addressWidth, group);
  range2 = MaskedBox("range2", kNumberMask, numberWidth, group);

  auto* grid = new QGridLayout(group);
  grid->setContentsMargins(6, 2, 6, 4);
  grid->setVerticalSpacing(2);
  grid->setHorizontalSpacing(4);
  grid->addWidget(RadioButton4, 0, 0);
  grid->addWidget(RadioButton1, 1, 0);
  grid->addWidget(singleip, 1, 1);
  grid->addWidget(RadioButton2, 2, 0);
  grid->addWidget(cidr1, 2, 1);
  grid->addWidget(new QLabel(QStringLiteral("/"), group), 2, 2, Qt::AlignCenter);
  grid->addWidget(cidr2, 2, 3);
  grid->addWidget(RadioButton3, 3, 0);
  grid->addWidget(range1, 3, 1);
  grid->addWidget(new QLabel(QStringLiteral("---"), group), 3, 2, Qt::AlignCenter);
  grid->addWidget(range2, 3, 3);
  grid->setColumnStretch(4, 1);

  RuleType = new QComboBox(this);
  RuleType->setObjectName(QStringLiteral("RuleType"));
  RuleType->addItems({QStringLiteral("REJECT"), QStringLiteral("ACCEPT")});
  // No type is selected at first, so BuildRule refuses until the user picks one.
  RuleType->setCurrentIndex(-1);
  RuleType->setPlaceholderText(QStringLiteral("Rule type"));
  Button3 = new QPushButton(QStringLiteral("Add Rule"), this);
  Button3->setObjectName(QStringLiteral("Button3"));
  Button3->setDefault(true);
  Button2 = new QPushButton(QStringLiteral("Cancel"), this);
  Button2->setObjectName(QStringLiteral("Button2"));

  auto* bottom = new QHBoxLayout;
  bottom->addWidget(RuleType);
  bottom->addStretch();
  bottom->addWidget(Button3);
  bottom->addWidget(Button2);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 6, 8, 8);
  layout->setSpacing(6);
  layout->addWidget(group, 1);
  layout->addLayout(bottom);
  resize(343, 181);

  RadioButton4->setChecked(true);
  EnableBoxes(true, false, false);
  connect(RadioButton1, &QRadioButton::clicked, this, &TForm33::RadioButton1Click);
  connect(RadioButton2, &QRadioButton::clicked, this, &TForm33::RadioButton2Click);
  connect(RadioButton3, &QRadioButton::clicked, this, &TForm33::RadioButton3Click);
  connect(RadioButton4, &QRadioButton::clicked, this, &TForm33::RadioButton4Click);
  connect(Button3, &QPushButton::clicked, this, &TForm33::Button3Click);
  connect(Button2, &QPushButton::clicked, this, &TForm33::Button2Click);
}

QString TForm33::AskRule() {
  // Cleared first so that cancelling or closing never returns a rule from an earlier showing.
  RuleText.clear();
  exec();
  return RuleText;
}

bool TForm33::IsValidAddress(const QString& text) {
  // Catches two dots anywhere, including after the fourth number, where the scan below no longer
  // looks; for example, "1.2.3.4.." fails here.
  if (text.contains(QStringLiteral(".."))) return false;
  qsizetype at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != QLatin1Char('.')) return false;
      ++at;
    }
    long long value = 0;
    if (!ScanNumber(text, at, value) || value > 255) return false;
  }
  return true;
}

// Only the boxes of one choice are enabled; the others keep their text, but BuildRule reads only
// the boxes of the checked radio button.
void TForm33::EnableBoxes(bool single, bool cidr, bool range) {
  singleip->setEnabled(single);
  cidr1->setEnabled(cidr);
  cidr2->setEnabled(cidr);
  range1->setEnabled(range);
  range2->setEnabled(range);
}

void TForm33::RadioButton1Click() { EnableBoxes(true, false, false); }
void TForm33::RadioButton2Click() { EnableBoxes(false, true, false); }
void TForm33::RadioButton3Click() { EnableBoxes(false, false, true); }
void TForm33::RadioButton4Click() { EnableBoxes(true, false, false); }

QString TForm33::BuildRule() {
  // The type is checked before the address, so a form with both wrong shows only the type message.
  if (RuleType->currentIndex() < 0) {
    ShowError(this, QStringLiteral("Please select rule type."));
    return {};
  }
  const QString prefix = RuleType->currentText() + QLatin1Char(' ');
  if (RadioButton1->isChecked()) {
    const QString address = WithoutBlanks(singleip);
    if (!IsValidAddress(address)) {
      ShowError(this, QStringLiteral("Invalid IP"));
      return {};
    }
    return prefix + address;
  }
  if (RadioButton2->isChecked()) {
    const QString address = WithoutBlanks(cidr1);
    const QString bits = WithoutBlanks(cidr2);
    if (!IsValidAddress(address) || bits.isEmpty() || bits.toInt() > 32) {
      ShowError(this, QStringLiteral("Invalid CIDR."));
      return {};
    }
    return prefix + address + QLatin1Char('/') + bits;
  }
  if (RadioButton3->isChecked()) {
    const QString address = WithoutBlanks(range1);
    const QString last = WithoutBlanks(range2);
    if (!IsValidAddress(address) || last.isEmpty()) {
      ShowError(this, QStringLiteral("Invalid Range."));
      return {};
    }
    return prefix + address + QLatin1Char('-') + last;
  }
  return prefix + QStringLiteral("0.0.0.0");
}

void TForm33::Button3Click() {
  const QString rule = BuildRule();
  // A failed check has already shown its message, and the dialog stays open for correction.
  if (rule.isEmpty()) return;
  RuleText = rule;
  accept();
}

void TForm33::Button2Click() {
  RuleText.clear();
  reject();
}

}  // namespace qv::desktop
