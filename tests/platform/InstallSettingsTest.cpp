/*
 * Tests the installation settings file quorvane.conf in a given folder. LoadInstallSettings gives
 * the defaults for a missing file or key, reads key=value lines with comments and either line end,
 * skips unknown keys and lines without '=', and throws runtime_error on a bad value unless
 * TBadValues::KeepDefault asks it to keep that field's default. ParseEndpoint and
 * TAddressRanges::Parse, the formats of the metrics address and the address lists, are tested
 * directly. SaveInstallSettings writes an owner-only file that loads back unchanged, and a save
 * that fails part way leaves the old file as it was.
 */
#include "platform/InstallSettings.h"
#include "platform/AddressRanges.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "tests/support/FileSizeLimit.h"
#include "tests/support/TempFolder.h"

namespace qv {
namespace {

using test::ReadFile;
using test::TTempFolder;
using test::WriteFile;

// Only the permission bits: file type and the set-id and sticky bits are masked off.
mode_t ModeOf(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(InstallSettings, MissingFileGivesTheDefaults) {
  TTempFolder folder;
  // The empty folder has no quorvane.conf, so every field keeps its default.
  const TInstallSettings s = LoadInstallSettings(folder.Path());
  const TInstallSettings defaults;
  // The defaults are pinned to literal values, so a changed default shows here; ProductPage alone
  // is compared with a default-constructed value.
  EXPECT_EQ(s.DefaultManagementPassword, "");
  EXPECT_EQ(s.ProductPage, defaults.ProductPage);
  EXPECT_EQ(s.ConnectionTimeoutSeconds, 30);
  EXPECT_EQ(s.MaxRequestBytes, 16u * 1024 * 1024);
  EXPECT_EQ(s.RequestBytesInFlight, 256u * 1024 * 1024);
  EXPECT_EQ(s.DatabasePoolSize, 8);
  EXPECT_EQ(s.EngineSortMemoryBytes, 8u * 1024 * 1024);
  EXPECT_EQ(s.BackupEveryHours, 24.0);
  EXPECT_EQ(s.BackupKeep, 14);
  EXPECT_EQ(s.BackupCopyTo, "");
  EXPECT_EQ(s.MetricsAddress, "");
  EXPECT_EQ(s.EcCertFile, "");
  EXPECT_EQ(s.EcKeyFile, "");
  EXPECT_EQ(s.TrustedProxies, "");
}

TEST(InstallSettings, ReadsKeysCommentsAndBothLineEnds) {
  TTempFolder folder;
  // The text mixes CRLF and LF, spaces around '=', full-line and indented comments, an unknown key
  // and a line without '=', all of which must be read or skipped without error.
  WriteFile(folder / "quorvane.conf",
            "# comment line\r\n"
            "default_management_password = Ab3dEf6hIj9k\r\n"
            "product_page=https://example.org/p?a=b\n"
            "\n"
            "  # indented comment\n"
            "connection_timeout_seconds=5\r\n"
            "unknown_key=whatever\n"
            "line without equals sign\n"
            "max_request_bytes=1024\n"
            "request_bytes_in_flight=4096\n"
            "engine_sort_memory_bytes=1048576\n"
            "backup_every_hours = 0.5\n"
            "backup_keep=3\n"
            "backup_copy_to=/mnt/office share/quorvane\r\n"
            "metrics_address = 127.0.0.1:9188\n"
            "metrics_allow = 127.0.0.1, 10.0.5.0/24\n"
            "ec_cert = default-ec.cer\n"
            "ec_key=/etc/quorvane/ec.key\n"
            "trusted_proxies = 10.0.0.5, fd00::/64\n"
            "database_pool_size=3");  // no final line end
  const TInstallSettings s = LoadInstallSettings(folder.Path());
  // Spaces around the value are trimmed and the CR of a CRLF line is not part of it.
  EXPECT_EQ(s.DefaultManagementPassword, "Ab3dEf6hIj9k");
  // Only the first '=' splits key from value, so 'a=b' stays in the value.
  EXPECT_EQ(s.ProductPage, "https://example.org/p?a=b");
  EXPECT_EQ(s.ConnectionTimeoutSeconds, 5);
  EXPECT_EQ(s.MaxRequestBytes, 1024u);
  EXPECT_EQ(s.RequestBytesInFlight, 4096u);
  EXPECT_EQ(s.DatabasePoolSize, 3);
  EXPECT_EQ(s.EngineSortMemoryBytes, 1048576u);
  EXPECT_EQ(s.BackupEveryHours, 0.5);
  EXPECT_EQ(s.BackupKeep, 3);
  // Spaces inside a value are kept; only its ends are trimmed.
  EXPECT_EQ(s.BackupCopyTo, "/mnt/office share/quorvane");
  EXPECT_EQ(s.MetricsAddress, "127.0.0.1:9188");
  EXPECT_EQ(s.MetricsAllow, "127.0.0.1, 10.0.5.0/24");
  EXPECT_EQ(s.EcCertFile, "default-ec.cer");
  EXPECT_EQ(s.EcKeyFile, "/etc/quorvane/ec.key");
  EXPECT_EQ(s.TrustedProxies, "10.0.0.5, fd00::/64");
}

TEST(InstallSettings, MetricsAddressIsAnIpAddressAndAPort) {
  struct Case {
    const char* Text;
    bool Valid;
    const char* Address;
    int Port;
  };
  // An IPv6 address needs brackets and an IPv4 one must not have them; names are refused, the port
  // must be all digits in 1 to 65535, and each IPv4 part at most 255.
  const Case cases[] = {
      {"127.0.0.1:9188", true, "127.0.0.1", 9188}, {"0.0.0.0:1", true, "0.0.0.0", 1},
      {"[::1]:65535", true, "::1", 65535},         {"localhost:9188", false, "", 0},
      {"127.0.0.1", false, "", 0},                 {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:0", false, "", 0},               {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:91a", false, "", 0},             {"::1:9188", false, "", 0},
      {"[127.0.0.1]:9188", false, "", 0},          {"127.0.0.256:9188", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    const auto endpoint = ParseEndpoint(c.Text);
    ASSERT_EQ(endpoint.has_value(), c.Valid);
    if (endpoint) {
      EXPECT_EQ(endpoint->Address, c.Address);
      EXPECT_EQ(endpoint->Port, c.Port);
    }
  }
}

TEST(InstallSettings, TrustedProxiesAreAddressesAndNetworksOfBothFamilies) {
  const auto list = TAddressRanges::Parse("127.0.0.2, 10.1.0.0/16 fd00:1::/32,::1\t192.0.2.128/25");
  ASSERT_TRUE(list.has_value());
  struct Case {
    const char* Address;
    bool Listed;
  };
  // The IPv4-mapped IPv6 form of a listed IPv4 address does not match, nor do a name or an empty
  // string.
  const Case cases[] = {
      {"127.0.0.2", true},    {"127.0.0.3", false},       {"10.1.255.7", true},  {"10.2.0.1", false},
      {"fd00:1:ffff::9", true}, {"fd00:2::9", false},     {"::1", true},         {"::2", false},
      {"192.0.2.129", true},  {"192.0.2.127", false},     {"::ffff:127.0.0.2", false},
      {"localhost", false},   {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(list->Contains(c.Address), c.Listed) << c.Address;

  EXPECT_TRUE(TAddressRanges::Parse("")->Empty());
  EXPECT_TRUE(TAddressRanges::Parse(" , ")->Empty());
  EXPECT_TRUE(TAddressRanges::Parse("0.0.0.0/0")->Contains("203.0.113.9"));
  // Refused: a prefix longer than the family allows, a missing address or length, an incomplete
  // address, a signed length, a name, a range, and a leading zero in an IPv4 part.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.1/", "/8", "10.0.0/8", "10.0.0.1/-1", "10.0.0.1/+8",
                          "host.example", "10.0.0.1-20", "010.0.0.1"}) {
    EXPECT_FALSE(TAddressRanges::Parse(bad).has_value()) << bad;
  }
}

TEST(InstallSettings, BackupPeriodZeroSwitchesScheduledBackupsOff) {
  TTempFolder folder;
  WriteFile(folder / "quorvane.conf", "backup_every_hours=0\n");
  // Zero is accepted here, unlike the values below that must be positive.
  EXPECT_EQ(LoadInstallSettings(folder.Path()).BackupEveryHours, 0.0);
}

TEST(InstallSettings, RejectsNumbersThatAreNotPositiveIntegers) {
  // Each line is bad in its own way: not a number, zero, negative, a unit suffix, empty, a very
  // large number, nan or inf, or an address value that is a name or an out-of-range prefix.
  const char* lines[] = {"connection_timeout_seconds=abc", "connection_timeout_seconds=0",
                         "max_request_bytes=-1", "max_request_bytes=12k", "database_pool_size=",
                         "database_pool_size=99999999999999", "engine_sort_memory_bytes=8M",
                         "backup_every_hours=-1", "backup_every_hours=nan", "backup_every_hours=inf",
                         "backup_every_hours=24h", "backup_every_hours=", "backup_keep=0",
                         "request_bytes_in_flight=0", "metrics_address=localhost:9188",
                         "trusted_proxies=balancer.local", "trusted_proxies=10.0.0.0/33",
                         "metrics_allow=monitor.local"};
  for (const char* line : lines) {
    TTempFolder folder;
    // The bad line sits between two good keys, so the KeepDefault load shows that reading goes on
    // past it.
    WriteFile(folder / "quorvane.conf", std::string("default_management_password=Ab3dEf6hIj9k\n") + line +
                                            "\nproduct_page=https://example.org/p\n");
    EXPECT_THROW(LoadInstallSettings(folder.Path()), std::runtime_error) << line;
    // The desktop still gets the keys it uses; the bad one keeps its default.
    const TInstallSettings s = LoadInstallSettings(folder.Path(), TBadValues::KeepDefault);
    EXPECT_EQ(s.DefaultManagementPassword, "Ab3dEf6hIj9k") << line;
    EXPECT_EQ(s.ProductPage, "https://example.org/p") << line;
    // Whether or not the bad line named these keys, they stay at their defaults of 30 and 8.
    EXPECT_EQ(s.ConnectionTimeoutSeconds, 30) << line;
    EXPECT_EQ(s.DatabasePoolSize, 8) << line;
  }
}

TEST(InstallSettings, SaveWritesOwnerOnlyFileThatReadsBack) {
  TTempFolder folder;
  // The old file is 0644, so the test shows the save sets 0600 instead of keeping the old mode.
  WriteFile(folder / "quorvane.conf", "old content\n");
  ::chmod((folder / "quorvane.conf").c_str(), 0644);

  TInstallSettings s;
  s.DefaultManagementPassword = "Zz0123456789";
  s.ProductPage = "https://example.org/";
  s.ConnectionTimeoutSeconds = 7;
  s.MaxRequestBytes = 4096;
  s.DatabasePoolSize = 2;
  s.EngineSortMemoryBytes = 2097152;
  s.BackupEveryHours = 1.25;
  s.BackupKeep = 5;
  s.BackupCopyTo = "/srv/copies";
  s.MetricsAddress = "[::1]:9188";
  s.EcCertFile = "default-ec.cer";
  s.EcKeyFile = "default-ec.key";
  s.TrustedProxies = "10.0.0.5, 10.0.1.0/24";
  // Every field except RequestBytesInFlight and MetricsAllow is set away from its default, so each
  // one must survive the write and the read.
  SaveInstallSettings(folder.Path(), s);

  EXPECT_EQ(ModeOf(folder / "quorvane.conf"), 0600u);
  // The old content is replaced, neither kept nor appended to.
  EXPECT_EQ(ReadFile(folder / "quorvane.conf").find("old content"), std::string::npos);
  const TInstallSettings back = LoadInstallSettings(folder.Path());
  EXPECT_EQ(back.DefaultManagementPassword, s.DefaultManagementPassword);
  EXPECT_EQ(back.ProductPage, s.ProductPage);
  EXPECT_EQ(back.ConnectionTimeoutSeconds, 7);
  EXPECT_EQ(back.MaxRequestBytes, 4096u);
  EXPECT_EQ(back.DatabasePoolSize, 2);
  EXPECT_EQ(back.EngineSortMemoryBytes, 2097152u);
  EXPECT_EQ(back.BackupEveryHours, 1.25);
  EXPECT_EQ(back.BackupKeep, 5);
  EXPECT_EQ(back.BackupCopyTo, "/srv/copies");
  EXPECT_EQ(back.MetricsAddress, "[::1]:9188");
  EXPECT_EQ(back.EcCertFile, "default-ec.cer");
  EXPECT_EQ(back.EcKeyFile, "default-ec.key");
  EXPECT_EQ(back.TrustedProxies, "10.0.0.5, 10.0.1.0/24");
}

TEST(InstallSettings, ASaveThatCannotBeFinishedLeavesTheOldFile) {
  TTempFolder folder;
  WriteFile(folder / "quorvane.conf", "default_management_password=Ab3dEf6hIj9k\n");
  TInstallSettings s;
  // A value of over 10000 bytes makes the file larger than the 4096-byte limit below, so the write
  // must stop part way.
  s.ProductPage = "https://example.org/" + std::string(10000, 'p');
  {
    test::TFileSizeLimit limit(4096);  // the disk fills up part way through the file
    EXPECT_THROW(SaveInstallSettings(folder.Path(), s), std::runtime_error);
  }
  // The original bytes are untouched and still load as before.
  EXPECT_EQ(ReadFile(folder / "quorvane.conf"), "default_management_password=Ab3dEf6hIj9k\n");
  EXPECT_EQ(LoadInstallSettings(folder.Path()).DefaultManagementPassword, "Ab3dEf6hIj9k");
}

TEST(InstallSettings, SaveIntoMissingFolderThrows) {
  TTempFolder folder;
  // The folder does not exist; the failure reaches the caller as runtime_error.
  EXPECT_THROW(SaveInstallSettings(folder / "missing", TInstallSettings{}), std::runtime_error);
}

}  // namespace
}  // namespace qv
