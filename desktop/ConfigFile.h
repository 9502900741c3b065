// ConfigFile: the desktop's reading and writing of gc.xml. Reading hands back the ACC and
// Management sections of the document element in document order, for the window to apply to its
// fields; writing builds the whole file anew from the field values (CR LF line ends).
#pragma once
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <stdexcept>
#include <vector>

namespace qv::desktop {

class TConfigFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TConfigSection {
  enum class TKind { Application, Management };
  TKind Kind = TKind::Application;
  QHash<QString, QString> Values;  // the first child element of each name → its text
  QStringList Addresses;           // the texts of the IP children, in document order

  QString Value(const QString& name) const { return Values.value(name); }
  // Present: the element exists and its text is not empty.
  bool Present(const QString& name) const { return !Values.value(name).isEmpty(); }
};

struct TConfigValues {
  QString Port;
  QString MaxConnections;
  QString LogDir;
  QString CertFile;
  QString KeyFile;
  QStringList ApplicationAddresses;
  QString ManagementPort;
  QString ManagementPassword;
  QStringList ManagementAddresses;
};

// Throws TConfigFileError when the file cannot be read or is not well-formed XML; nothing is
// returned in part. Children other than ACC and Management are skipped; names are case-sensitive.
std::vector<TConfigSection> ReadConfigFile(const QString& path);
std::vector<TConfigSection> ParseConfigText(const QByteArray& text);

QByteArray FormatConfigFile(const TConfigValues& values);
// Replaces the file as a whole (written aside, then renamed); throws TConfigFileError.
void WriteConfigFile(const QString& path, const TConfigValues& values);

}  // namespace qv::desktop
