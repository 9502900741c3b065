// QuorvaneSetup: prepares a program folder. Creates whatever is missing of the database (with
// its schema and initial content), the folders database/, database/backups/ and logs/, the
// self-signed default.cer / default.key (RSA), the installation settings file quorvane.conf,
// the self-signed ECDSA pair it names (default-ec.cer / default-ec.key in a new one) and the
// audit key it names (audit.key, 0600).
// It never overwrites an existing database, key or settings file; a password it generates is
// printed once.
//
//   QuorvaneSetup [--home DIR] [--admin-user NAME] [--admin-password PASSWORD] [--demo]
#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/InstallSettings.h"
#include "platform/ProgramFolder.h"
#include "processor/setup/DatabaseSetup.h"
#include "service/AuditKeyFile.h"
#include "service/Certificate.h"
#include "service/RandomPassword.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kManagementPasswordLength = 12;
constexpr std::size_t kAdminPasswordLength = 16;

struct TOptions {
  fs::path Home;
  std::string AdminUser = "admin";
  std::optional<std::string> AdminPassword;
  bool Demo = false;
};

struct TUsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TOptions ReadOptions(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inlineValue;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg.erase(eq);
    }
    auto value = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= argc) throw TUsageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--home") o.Home = value();
    else if (arg == "--admin-user") o.AdminUser = value();
    else if (arg == "--admin-password") o.AdminPassword = value();
    else if (arg == "--demo" && !inlineValue) o.Demo = true;
    else throw TUsageError(std::string("unknown argument: ") + argv[i]);
  }
  if (o.AdminUser.empty()) throw TUsageError("--admin-user must not be empty");
  if (o.AdminPassword && o.AdminPassword->empty()) throw TUsageError("--admin-password must not be empty");
  if (o.Home.empty()) o.Home = qv::ProgramFolder();
  o.Home = fs::absolute(o.Home);
  return o;
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(p, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw std::runtime_error("cannot examine " + p.string() + ": " + ec.message());
  }
  return exists;
}

void MakeFolder(const fs::path& folder) {
  if (Exists(folder)) return;
  fs::create_directories(folder);
  std::cout << "Created folder " << folder.string() << "\n";
}

void MakeSettings(const fs::path& home) {
  if (Exists(home / "quorvane.conf")) {
    std::cout << "Kept the existing " << (home / "quorvane.conf").string() << "\n";
    return;
  }
  qv::TInstallSettings settings;
  settings.DefaultManagementPassword = qv::RandomPassword(kManagementPasswordLength);
  settings.WebClient = true;  // a new installation serves the browser client
  qv::SaveInstallSettings(home, settings);
  std::cout << "Created " << (home / "quorvane.conf").string() << "\n"
            << "  Default management password: " << settings.DefaultManagementPassword << "\n";
}

// Makes a self-signed certificate and key of that kind where both are missing; names are as the
// settings give them, relative to the program folder.
void MakePair(const fs::path& home, const std::string& certName, const std::string& keyName, qv::TKeyKind kind) {
  const fs::path cert = home / certName;
  const fs::path key = home / keyName;
  const bool haveCert = Exists(cert);
  const bool haveKey = Exists(key);
  if (haveCert && haveKey) {
    std::cout << "Kept the existing " << certName << " and " << keyName << "\n";
  } else if (haveCert || haveKey) {
    // A new pair would replace one half of the existing one.
    std::cout << "Warning: " << (haveKey ? keyName + " exists without " + certName : certName + " exists without " + keyName)
              << "; left both as they are\n";
  } else {
    qv::GenerateSelfSignedCertificate(cert, key, kind);
    ::chmod(key.c_str(), 0600);
    std::cout << "Created a self-signed " << (kind == qv::TKeyKind::EcdsaP256 ? "ECDSA " : "") << certName << " and "
              << keyName << "\n";
  }
}

// The RSA pair every client can use, and an ECDSA pair: the one the settings name, or, where they
// name none, default-ec.cer / default-ec.key made ready but not offered. A client that trusts the
// RSA certificate alone would refuse an ECDSA one, so offering it is the administrator's step:
// naming the pair in quorvane.conf.
void MakeCertificates(const fs::path& home) {
  MakePair(home, "default.cer", "default.key", qv::TKeyKind::Rsa2048);
  const qv::TInstallSettings settings = qv::LoadInstallSettings(home, qv::TBadValues::KeepDefault);
  if (settings.EcCertFile.empty() && settings.EcKeyFile.empty()) {
    MakePair(home, "default-ec.cer", "default-ec.key", qv::TKeyKind::EcdsaP256);
    std::cout << "The service offers RSA only until quorvane.conf names the ECDSA pair:\n"
              << "  ec_cert=default-ec.cer\n  ec_key=default-ec.key\n";
  } else if (settings.EcCertFile.empty() || settings.EcKeyFile.empty()) {
    std::cout << "Warning: quorvane.conf names only one of ec_cert and ec_key; no ECDSA certificate made\n";
  } else {
    MakePair(home, settings.EcCertFile, settings.EcKeyFile, qv::TKeyKind::EcdsaP256);
  }
}

// The audit key quorvane.conf names, where it is missing. A folder for another instance on the
// same database gets a copy of the first instance's key instead (AuditKeyFile.h).
void MakeAuditKey(const fs::path& home) {
  const qv::TInstallSettings settings = qv::LoadInstallSettings(home, qv::TBadValues::KeepDefault);
  const fs::path name = settings.AuditKeyFile.empty() ? fs::path(qv::kDefaultAuditKeyFile) : fs::path(settings.AuditKeyFile);
  const fs::path file = name.is_absolute() ? name : home / name;
  const qv::TAuditKeyFile key = qv::LoadOrMakeAuditKey(file);
  std::cout << (key.Created ? "Created the audit key " : "Kept the existing audit key ") << file.string() << "\n";
}

void MakeDatabase(const TOptions& o) {
  const fs::path file = o.Home / "database" / "QUORVANE";
  if (Exists(file)) {
    std::cout << "Kept the existing database " << file.string()
              << (o.Demo ? " (no sample data added)" : "") << "\n";
    return;
  }
  const std::string password = o.AdminPassword.value_or(qv::RandomPassword(kAdminPasswordLength));
  try {
    qv::CreateDatabase(file, o.AdminUser, password, o.Demo);
  } catch (...) {
    std::error_code ec;
    fs::remove(file, ec);  // a half-made database would be kept by the next run
    throw;
  }
  std::cout << "Created the database " << file.string() << (o.Demo ? " with sample data" : "") << "\n"
            << "  Administrator: " << o.AdminUser << "\n";
  if (!o.AdminPassword) std::cout << "  Administrator password: " << password << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  try {
    options = ReadOptions(argc, argv);
  } catch (const TUsageError& e) {
    std::cerr << "QuorvaneSetup: " << e.what() << "\n"
              << "Usage: QuorvaneSetup [--home DIR] [--admin-user NAME] [--admin-password PASSWORD] [--demo]\n";
    return 2;
  }
  try {
    std::cout << "Preparing " << options.Home.string() << "\n";
    MakeFolder(options.Home);
    MakeFolder(options.Home / "database");
    MakeFolder(options.Home / "database" / "backups");
    MakeFolder(options.Home / "logs");
    MakeSettings(options.Home);
    MakeCertificates(options.Home);
    MakeAuditKey(options.Home);
    MakeDatabase(options);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "QuorvaneSetup: " << e.what() << "\n";
    return 1;
  }
}
