#include "desktop/ConfigFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QXmlStreamReader>

namespace qv::desktop {
namespace {

const QString kApplicationSection = QStringLiteral("ACC");
const QString kManagementSection = QStringLiteral("Management");
const QString kAddress = QStringLiteral("IP");

TConfigSection ReadSection(QXmlStreamReader& xml, TConfigSection::TKind kind) {
  TConfigSection section;
  section.Kind = kind;
  while (xml.readNextStartElement()) {
    const QString name = xml.name().toString();
    QString text = xml.readElementText(QXmlStreamReader::IncludeChildElements);
    const bool blank = std::all_of(text.cbegin(), text.cend(), [](QChar c) {
      return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r') || c == QLatin1Char('\n');
    });
    if (blank) text.clear();  // white space alone is no text, as the service reads it
    if (!section.Values.contains(name)) section.Values.insert(name, text);
    if (name == kAddress) section.Addresses.append(text);
  }
  return section;
}

QString ParseError(const QXmlStreamReader& xml) {
  return QStringLiteral("gc.xml: %1 (line %2, column %3)")
      .arg(xml.errorString())
      .arg(xml.lineNumber())
      .arg(xml.columnNumber());
}

QString Escaped(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    switch (c.unicode()) {
      case '&': out += QStringLiteral("&amp;"); break;
      case '<': out += QStringLiteral("&lt;"); break;
      case '>': out += QStringLiteral("&gt;"); break;
      case '\r': out += QStringLiteral("&#13;"); break;
      default: out += c;
    }
  }
  return out;
}

void AppendElement(QString& out, int depth, const QString& name, const QString& text) {
  out += QString(depth * 2, QLatin1Char(' '));
  out += QLatin1Char('<') + name + QLatin1Char('>') + Escaped(text) + QStringLiteral("</") + name +
         QStringLiteral(">\r\n");
}

}  // namespace

std::vector<TConfigSection> ParseConfigText(const QByteArray& text) {
  QXmlStreamReader xml(text);
  std::vector<TConfigSection> sections;
  if (xml.readNextStartElement()) {
    while (xml.readNextStartElement()) {
      const QString name = xml.name().toString();
      if (name == kApplicationSection) {
        sections.push_back(ReadSection(xml, TConfigSection::TKind::Application));
      } else if (name == kManagementSection) {
        sections.push_back(ReadSection(xml, TConfigSection::TKind::Management));
      } else {
        xml.skipCurrentElement();
      }
    }
  }
  while (!xml.atEnd() && !xml.hasError()) xml.readNext();  // the rest must be well-formed too
  if (xml.hasError()) throw TConfigFileError(ParseError(xml).toStdString());
  return sections;
}

std::vector<TConfigSection> ReadConfigFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw TConfigFileError(QStringLiteral("gc.xml: %1").arg(file.errorString()).toStdString());
  }
  return ParseConfigText(file.readAll());
}

QByteArray FormatConfigFile(const TConfigValues& v) {
  QString out = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<global>\r\n");
  out += QStringLiteral("  <ACC>\r\n");
  AppendElement(out, 2, QStringLiteral("port"), v.Port);
  AppendElement(out, 2, QStringLiteral("maxcon"), v.MaxConnections);
  AppendElement(out, 2, QStringLiteral("logdir"), v.LogDir);
  AppendElement(out, 2, QStringLiteral("cert"), v.CertFile);
  AppendElement(out, 2, QStringLiteral("key"), v.KeyFile);
  for (const QString& ip : v.ApplicationAddresses) AppendElement(out, 2, kAddress, ip);
  out += QStringLiteral("  </ACC>\r\n  <Management>\r\n");
  AppendElement(out, 2, QStringLiteral("port"), v.ManagementPort);
  AppendElement(out, 2, QStringLiteral("password"), v.ManagementPassword);
  for (const QString& ip : v.ManagementAddresses) AppendElement(out, 2, kAddress, ip);
  out += QStringLiteral("  </Management>\r\n</global>\r\n");
  return out.toUtf8();
}

// gc.xml holds the management password: readable by its owner only, and that owner must be the
// service's account, which reads it. A file that is there already keeps its owner; a new one gets
// the owner of the installation settings beside it, which setup wrote as the service's account
// (when an administrator saves for a service that runs as a user of its own).
void WriteConfigFile(const QString& path, const TConfigValues& values) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    throw TConfigFileError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()).toStdString());
  }
  const int fd = file.handle();
  const QString settings = QFileInfo(path).dir().filePath(QStringLiteral("quorvane.conf"));
  struct stat existing {};
  if (::stat(QFile::encodeName(path).constData(), &existing) == 0 ||
      ::stat(QFile::encodeName(settings).constData(), &existing) == 0) {
    // Without the right to give the file away it stays the writer's, still readable by it only.
    [[maybe_unused]] const int given = ::fchown(fd, existing.st_uid, existing.st_gid);
  }
  if (::fchmod(fd, 0600) != 0) {
    file.cancelWriting();
    throw TConfigFileError(QStringLiteral("Cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))).toStdString());
  }
  file.write(FormatConfigFile(values));
  if (!file.commit()) {
    throw TConfigFileError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()).toStdString());
  }
}

}  // namespace qv::desktop
