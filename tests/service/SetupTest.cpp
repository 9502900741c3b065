// QuorvaneSetup as a real process on temporary program folders.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <regex>
#include <string>

#include "platform/InstallSettings.h"
#include "tests/service/HostProcess.h"
#include "tests/support/TempFolder.h"

namespace qv {
namespace {

using test::ReadFile;
using test::RunProgram;
using test::SetupProgramFile;
using test::TTempFolder;
using test::WriteFile;

// Masks to the permission bits alone, so file type and setuid or sticky bits never enter the
// comparison; a failed stat records a failure naming the file and returns 0 from the zeroed
// struct, so the caller's mode check fails as well.
mode_t ModeOf(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return st.st_mode & 0777;
}

bool IsAlphanumeric(const std::string& s) {
  // Each byte goes through unsigned char so that bytes above 127 reach isalnum as valid
  // non-negative values.
  for (unsigned char c : s) {
    if (!std::isalnum(c)) return false;
  }
  // An empty string is rejected, so a missing password can't pass as alphanumeric.
  return !s.empty();
}

int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  // Searching resumes one past the previous match's start, so overlapping matches count: "aaa"
  // with "aa" gives 2.
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// The certificate and the key belong together, and the key is of that type.
bool CertificateMatchesKey(const std::filesystem::path& cert, const std::filesystem::path& key,
                           int type = EVP_PKEY_RSA) {
  // Either file may fail to open; its read is then skipped and the result is false rather than a
  // crash.
  FILE* certFile = std::fopen(cert.c_str(), "r");
  FILE* keyFile = std::fopen(key.c_str(), "r");
  X509* x509 = certFile ? PEM_read_X509(certFile, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* pkey = keyFile ? PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr) : nullptr;
  // X509_check_private_key ties the certificate's public key to the private key, and the base-id
  // check keeps a matching pair of the wrong algorithm from passing, for example an RSA pair when
  // EC is asked for.
  const bool ok = x509 && pkey && X509_check_private_key(x509, pkey) == 1 && EVP_PKEY_get_base_id(pkey) == type;
  // Both free functions accept null, so the partly loaded cases need no branches here.
  X509_free(x509);
  EVP_PKEY_free(pkey);
  if (certFile) std::fclose(certFile);
  if (keyFile) std::fclose(keyFile);
  return ok;
}

std::string Captured(const std::string& output, const std::string& label) {
  std::smatch m;
  // The label goes into the pattern unescaped, and the capture runs to the first whitespace:
  // "Default management password: abc123\n" yields "abc123"; with no match the result is empty.
  const std::regex pattern(label + ": (\\S+)");
  return std::regex_search(output, m, pattern) ? m[1].str() : "";
}

TEST(QuorvaneSetup, PreparesAFreshFolderAndKeepsEverythingOnTheSecondRun) {
  TTempFolder folder("qvsetup");
  const auto home = folder / "program";
  // The first run on a folder that doesn't exist yet has to create everything below it.
  const auto first = RunProgram(SetupProgramFile(), {"--home", home.string()});
  ASSERT_EQ(first.ExitCode, 0) << first.Output;

  for (const char* dir : {"database", "database/backups", "logs"}) {
    EXPECT_TRUE(std::filesystem::is_directory(home / dir)) << dir;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(home / "database" / "QUORVANE"));
  EXPECT_EQ(ModeOf(home / "default.key"), 0600u);
  EXPECT_EQ(ModeOf(home / "quorvane.conf"), 0600u);
  EXPECT_TRUE(CertificateMatchesKey(home / "default.cer", home / "default.key"));
  EXPECT_EQ(ModeOf(home / "default-ec.key"), 0600u);
  EXPECT_TRUE(CertificateMatchesKey(home / "default-ec.cer", home / "default-ec.key", EVP_PKEY_EC));
  EXPECT_EQ(ModeOf(home / "audit.key"), 0600u);  // the audit key quorvane.conf names
  EXPECT_EQ(LoadInstallSettings(home).AuditKeyFile, "audit.key");
  // The audit key file is expected to hold exactly 65 bytes.
  EXPECT_EQ(ReadFile(home / "audit.key").size(), 65u);

  // The ECDSA pair is made ready but not offered: a client trusting default.cer alone keeps working.
  const TInstallSettings settings = LoadInstallSettings(home);
  EXPECT_EQ(settings.EcCertFile, "");
  EXPECT_EQ(settings.EcKeyFile, "");
  // The output still reports the ECDSA pair as a setting line, even though quorvane.conf leaves it
  // unnamed.
  EXPECT_NE(first.Output.find("ec_cert=default-ec.cer"), std::string::npos) << first.Output;
  EXPECT_EQ(settings.DefaultManagementPassword.size(), 12u);
  EXPECT_TRUE(IsAlphanumeric(settings.DefaultManagementPassword));
  EXPECT_FALSE(settings.ProductPage.empty());
  EXPECT_EQ(Captured(first.Output, "Default management password"), settings.DefaultManagementPassword);
  // The generated password is shown to the operator exactly once, under its label.
  EXPECT_EQ(Occurrences(first.Output, settings.DefaultManagementPassword), 1) << first.Output;
  const std::string adminPassword = Captured(first.Output, "Administrator password");
  EXPECT_TRUE(IsAlphanumeric(adminPassword)) << first.Output;
  EXPECT_GE(adminPassword.size(), 12u);
  EXPECT_NE(first.Output.find("Administrator: admin"), std::string::npos) << first.Output;

  // Snapshot of every file setup makes, compared byte for byte after the second run.
  const std::string files[] = {"database/QUORVANE", "default.cer", "default.key", "default-ec.cer", "default-ec.key",
                               "quorvane.conf",     "audit.key"};
  std::map<std::string, std::string> before;
  for (const auto& f : files) before[f] = ReadFile(home / f);
  // The second run passes an admin password and --demo, which must change none of the files above
  // and print neither the management password nor a new administrator password.
  const auto second = RunProgram(SetupProgramFile(), {"--home", home.string(), "--admin-password", "other-Passw0rd", "--demo"});
  ASSERT_EQ(second.ExitCode, 0) << second.Output;
  for (const auto& f : files) EXPECT_EQ(ReadFile(home / f), before[f]) << f << " was rewritten";
  EXPECT_EQ(second.Output.find(settings.DefaultManagementPassword), std::string::npos);
  EXPECT_EQ(Captured(second.Output, "Administrator password"), "");
}

TEST(QuorvaneSetup, AGivenAdminPasswordIsNotPrintedAndEachInstallationGetsItsOwnPassword) {
  TTempFolder folder("qvsetup");
  // The --home=value form is accepted as well as the separate-argument form.
  const auto result = RunProgram(SetupProgramFile(), {"--home=" + (folder / "a").string(), "--admin-user", "boss",
                                                  "--admin-password", "given-Passw0rd", "--demo"});
  ASSERT_EQ(result.ExitCode, 0) << result.Output;
  EXPECT_EQ(result.Output.find("given-Passw0rd"), std::string::npos) << result.Output;
  EXPECT_NE(result.Output.find("Administrator: boss"), std::string::npos) << result.Output;

  // Only the settings are missing in the second folder: the database step is skipped there.
  std::filesystem::create_directories(folder / "b" / "database");
  // A database file that already exists makes setup skip the database step, and its contents must
  // survive untouched.
  WriteFile(folder / "b" / "database" / "QUORVANE", "placeholder");
  ASSERT_EQ(RunProgram(SetupProgramFile(), {"--home", (folder / "b").string()}).ExitCode, 0);
  EXPECT_EQ(ReadFile(folder / "b" / "database" / "QUORVANE"), "placeholder");
  // Two installations get different generated management passwords, so the value is not a fixed
  // default.
  EXPECT_NE(LoadInstallSettings(folder / "a").DefaultManagementPassword,
            LoadInstallSettings(folder / "b").DefaultManagementPassword);
}

TEST(QuorvaneSetup, HalfACertificatePairIsLeftAlone) {
  TTempFolder folder("qvsetup");
  std::filesystem::create_directories(folder / "database");
  WriteFile(folder / "database" / "QUORVANE", "placeholder");
  // Only the key half of the RSA pair exists; setup must neither overwrite it nor add a
  // certificate, and it must name the gap in its output.
  WriteFile(folder / "default.key", "my own key");
  const auto result = RunProgram(SetupProgramFile(), {"--home", folder.Path().string()});
  ASSERT_EQ(result.ExitCode, 0) << result.Output;
  EXPECT_EQ(ReadFile(folder / "default.key"), "my own key");
  EXPECT_FALSE(std::filesystem::exists(folder / "default.cer"));
  EXPECT_NE(result.Output.find("default.key exists without default.cer"), std::string::npos) << result.Output;
}

// Settings that name no ECDSA pair get the default pair made but stay as they are (RSA only);
// settings that name a pair get that pair made.
TEST(QuorvaneSetup, MakesTheEcdsaPairTheSettingsName) {
  TTempFolder folder("qvsetup");
  std::filesystem::create_directories(folder / "database");
  WriteFile(folder / "database" / "QUORVANE", "placeholder");
  // quorvane.conf already exists with only a management password, so setup must not write its own
  // settings over it.
  WriteFile(folder / "quorvane.conf", "default_management_password=Ab3dEf6hIj9k\n");
  const auto without = RunProgram(SetupProgramFile(), {"--home", folder.Path().string()});
  ASSERT_EQ(without.ExitCode, 0) << without.Output;
  EXPECT_TRUE(std::filesystem::exists(folder / "default.key"));
  EXPECT_TRUE(CertificateMatchesKey(folder / "default-ec.cer", folder / "default-ec.key", EVP_PKEY_EC));
  // The settings stay byte-for-byte as written: making the default ECDSA pair doesn't add its
  // names.
  EXPECT_EQ(ReadFile(folder / "quorvane.conf"), "default_management_password=Ab3dEf6hIj9k\n");
  EXPECT_NE(without.Output.find("offers RSA only until quorvane.conf names the ECDSA pair"), std::string::npos)
      << without.Output;

  // The settings now name an ECDSA pair under tls/, which setup must create at exactly those
  // relative paths.
  WriteFile(folder / "quorvane.conf", "default_management_password=Ab3dEf6hIj9k\nec_cert=tls/ec.cer\nec_key=tls/ec.key\n");
  // The tls folder is created before setup runs.
  std::filesystem::create_directories(folder / "tls");
  const auto named = RunProgram(SetupProgramFile(), {"--home", folder.Path().string()});
  ASSERT_EQ(named.ExitCode, 0) << named.Output;
  EXPECT_EQ(ModeOf(folder / "tls" / "ec.key"), 0600u);
  EXPECT_TRUE(CertificateMatchesKey(folder / "tls" / "ec.cer", folder / "tls" / "ec.key", EVP_PKEY_EC));
  // Even after creating the named pair, setup leaves quorvane.conf exactly as written.
  EXPECT_EQ(ReadFile(folder / "quorvane.conf"),
            "default_management_password=Ab3dEf6hIj9k\nec_cert=tls/ec.cer\nec_key=tls/ec.key\n");
}

TEST(QuorvaneSetup, RefusesBadArgumentsAndReportsFailures) {
  TTempFolder folder("qvsetup");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--unknown"}, {"--home"}, {"--admin-user", ""}, {"--admin-password", ""}, {"--demo=yes"}}) {
    // Usage errors give exit code 2, apart from failures during setup, which give 1 below.
    EXPECT_EQ(RunProgram(SetupProgramFile(), args).ExitCode, 2) << args[0];
  }
  // A regular file where the database folder belongs stops setup during its work, not while it
  // parses arguments.
  WriteFile(folder / "database", "a file where the folder belongs");
  const auto result = RunProgram(SetupProgramFile(), {"--home", folder.Path().string()});
  EXPECT_EQ(result.ExitCode, 1) << result.Output;
}

}  // namespace
}  // namespace qv
