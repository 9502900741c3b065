// Hostile values in requests: every value of every operation with SQL metacharacters, every
// operation with XML entity tricks, the restore with path tricks. Nothing may happen but the
// operation's intended effect: a value meant to be stored is stored exactly as sent and only
// where it belongs, any other value changes nothing, replies stay well-formed XML (or empty),
// and the database file is never replaced by a name that is not a plain backup name.
//
// Most cases go straight through the processor on a real database; a few go through the real
// server over TLS.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <pugixml.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "processor/db/AttachmentPool.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/xml/ReplyDocument.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/ServerFixture.h"

using namespace qv;
using namespace qv::test;
namespace fs = std::filesystem;

namespace {

// --- What the database holds ---

const char* const kTables[] = {"users",    "qvroles",  "qvrolesassigned", "registery", "accmain", "dvmaster",
                               "dvdetail", "cvmaster", "cvdetail",        "jvmaster",  "jvdetail"};

struct TTable {
  std::vector<std::string> Columns;  // lower case
  std::multiset<std::vector<std::string>> Rows;
  bool operator==(const TTable&) const = default;
};
using TSnapshot = std::map<std::string, TTable>;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TSnapshot Snapshot(db::TAttachmentPool& pool) {
  TSnapshot snapshot;
  db::TLease lease = pool.Acquire();
  db::TTransaction tr(*lease);
  for (const char* name : kTables) {
    TTable& table = snapshot[name];
    db::TStatement rows(tr, std::string("select * from ") + name);
    rows.Open();
    for (const auto& column : rows.Columns()) table.Columns.push_back(Lower(column.Name));
    while (rows.Fetch()) {
      std::vector<std::string> row;
      for (std::size_t i = 0; i < table.Columns.size(); ++i) row.push_back(rows.IsNull(i) ? "<null>" : rows.Text(i));
      table.Rows.insert(std::move(row));
    }
  }
  tr.Commit();
  return snapshot;
}

// How many cells of each "table.column" hold exactly value.
std::map<std::string, int> CellsHolding(const TSnapshot& snapshot, const std::string& value) {
  std::map<std::string, int> cells;
  for (const auto& [name, table] : snapshot) {
    for (const auto& row : table.Rows) {
      for (std::size_t i = 0; i < row.size(); ++i) cells[name + "." + table.Columns[i]] += row[i] == value;
    }
  }
  return cells;
}

// --- Replies ---

bool WellFormedOrEmpty(const std::string& reply) {
  if (reply.empty()) return true;
  pugi::xml_document doc;
  if (!doc.load_buffer(reply.data(), reply.size(), pugi::parse_default | pugi::parse_declaration)) return false;
  int elements = 0;
  for (pugi::xml_node n : doc.children()) elements += n.type() == pugi::node_element;
  return elements == 1;
}

bool Succeeded(const std::string& reply) {
  return !reply.empty() && reply.find("<isSuccess>0</isSuccess>") == std::string::npos;
}

// --- The operations and their values ---

enum class TUse {
  Stored,     // lands as sent in Column (and nowhere else)
  Secret,     // a password: stored only as a hash; the user can log in with it afterwards
  Converted,  // converted by the engine to a number or date: refused, nothing changes
  Compared,   // looked for: nothing found, nothing changes
  Choice,     // picks one of fixed alternatives: nothing matches, nothing changes
  Ignored,    // not read by the operation at all
};

struct TSite {
  std::string Element;  // below the root, "group/item/name" for repeated groups
  std::string Valid;    // a value that makes the request succeed (placeholders: see Resolve)
  TUse Use;
  std::string Column = {};   // Stored: "table.column"
  std::string Refusal = {};  // when set: the exact reply to any hostile value
};

struct TOperation {
  std::string Path;
  std::vector<TSite> Sites;
  std::set<std::string> Writes = {};  // the tables a successful request changes
  bool RunValid = true;               // false where the valid request must not run (a restore)
};

const std::string kLoginRefusal =
    "<LoginReply><isSuccess>0</isSuccess><error>Invalid username or password</error></LoginReply>";
const std::string kOldPasswordRefusal =
    "<ChangePasswordReply><isSuccess>0</isSuccess><error>Old password is not correct</error></ChangePasswordReply>";

std::vector<TSite> Ignored() { return {{"x", "v", TUse::Ignored}}; }

std::vector<TSite> VoucherSites(const std::string& kind, bool modify) {
  const bool journal = kind == "jv";
  std::vector<TSite> sites;
  if (modify) sites.push_back({"voucherno", "{" + kind + "}", TUse::Converted});
  sites.push_back({"date", "2026-03-01", TUse::Converted});
  sites.push_back({"description", "voucher", TUse::Stored, kind + "master.description"});
  sites.push_back({"details/detail/acccode", "1-1", TUse::Stored, kind + "detail.acccode"});
  sites.push_back({"details/detail/description", "line", TUse::Stored, kind + "detail.description"});
  if (journal) {
    sites.push_back({"details/detail/amountdb", "5", TUse::Converted});
    sites.push_back({"details/detail/amountcr", "5", TUse::Converted});
  } else {
    sites.push_back({"details/detail/amount", "5", TUse::Converted});
  }
  return sites;
}

std::vector<TSite> Period(std::vector<TSite> more = {}) {
  std::vector<TSite> sites{{"from", "2026-01-01", TUse::Converted}, {"to", "2026-12-31", TUse::Converted}};
  sites.insert(sites.end(), more.begin(), more.end());
  return sites;
}

// Every path of the dispatch table, "/" included, with every value it reads.
std::vector<TOperation> Operations() {
  return {
      {"/", {{"x", "v", TUse::Ignored, "", xml::kNotAuthorized}}, {}, false},
      {"/Login",
       {{"user", "admin", TUse::Compared, "", kLoginRefusal}, {"password", "{password}", TUse::Compared, "", kLoginRefusal}}},
      {"/GetUsers", Ignored()},
      {"/CreateUser",
       {{"username", "user#", TUse::Stored, "users.username"},
        {"password", "Pass-#", TUse::Secret},
        {"description", "someone", TUse::Stored, "users.description"},
        {"fullname", "Some One", TUse::Stored, "users.fullname"},
        {"isenabled", "1", TUse::Converted}},
       {"users"}},
      {"/ModifyUser", Ignored()},
      {"/DeleteUser", Ignored()},
      {"/GetUserRoles", {{"userid", "{admin}", TUse::Converted}}},
      {"/UpdateUserRoles",
       {{"userid", "{admin}", TUse::Converted}, {"Roles/Role/roleid", "{role}", TUse::Converted}},
       {"qvrolesassigned"}},
      {"/GetOptions", Ignored()},
      {"/ModifyOptions",
       {{"Options/accreceiveable", "1-3", TUse::Stored, "registery.rvalue"},
        {"Options/accpayable", "2-1", TUse::Stored, "registery.rvalue"},
        {"Options/note", "n", TUse::Stored, "registery.rvalue"}},
       {"registery"}},
      {"/ChangePassword",
       {{"oldpassword", "{password}", TUse::Compared, "", kOldPasswordRefusal},
        {"newpassword", "{password}", TUse::Secret}},
       {"users"}},
      {"/GetChartOfAccounts", Ignored()},
      {"/CreateAccount",
       {{"name", "Account #", TUse::Stored, "accmain.accname"},
        {"description", "made here", TUse::Stored, "accmain.description"},
        {"pcode", "{parent}", TUse::Converted}},
       {"accmain"}},
      {"/ModifyAccount",
       {{"name", "Renamed", TUse::Stored, "accmain.accname"},
        {"description", "changed", TUse::Stored, "accmain.description"},
        {"acccode", "{account}", TUse::Converted}},
       {"accmain"}},
      {"/CreateDebitVoucher", VoucherSites("dv", false), {"dvmaster", "dvdetail"}},
      {"/CreateCreditVoucher", VoucherSites("cv", false), {"cvmaster", "cvdetail"}},
      {"/CreateJournalVoucher", VoucherSites("jv", false), {"jvmaster", "jvdetail"}},
      {"/ReportChartOfAccounts", Ignored()},
      {"/ReportVoucherBook",
       Period({{"dv", "1", TUse::Choice}, {"cv", "1", TUse::Choice}, {"jv", "1", TUse::Choice}})},
      {"/ReportAccountLedger", Period({{"acccode", "1-1", TUse::Compared}})},
      {"/ReportCashBook", Period({{"acccode", "1-1", TUse::Compared}})},
      {"/ReportOpeningBalances", Ignored()},
      {"/ReportAccountReceiveable", Ignored()},
      {"/ReportAccountPayable", Ignored()},
      {"/ReportBalanceSheet", Period()},
      {"/ReportTrialBalanceWithBalance", Period()},
      {"/ReportTrialBalanceWithoutBalance", Period()},
      {"/RequestBackup", Ignored()},
      {"/GetBackups", Ignored()},
      {"/RequestRestore", {{"restore", "-", TUse::Compared, "", xml::kBackupNotFound}}, {}, false},
      {"/GetOpeningBalances", Ignored()},
      {"/UpdateOpeningBalances",
       {{"Accounts/Account/acccode", "1-4", TUse::Compared},
        {"Accounts/Account/opendb", "10", TUse::Converted},
        {"Accounts/Account/opencr", "0", TUse::Converted}},
       {"accmain"}},
      {"/SearchVouchers",
       {{"vtype", "dv", TUse::Choice},
        {"datefrom", "2026-01-01", TUse::Converted},
        {"dateto", "2026-12-31", TUse::Converted},
        {"voucherno", "{dv}", TUse::Converted},
        {"acccode", "1-1", TUse::Compared},
        {"amount", "1", TUse::Converted},
        {"amountoption", ">=", TUse::Choice}}},
      {"/FetchVoucher", {{"vtype", "dv", TUse::Choice}, {"voucherno", "{dv}", TUse::Converted}}},
      {"/ModifyDebitVoucher", VoucherSites("dv", true), {"dvmaster", "dvdetail"}},
      {"/ModifyCreditVoucher", VoucherSites("cv", true), {"cvmaster", "cvdetail"}},
      {"/ModifyJournalVoucher", VoucherSites("jv", true), {"jvmaster", "jvdetail"}},
  };
}

const std::vector<std::string> kSqlPayloads = {
    "' or '1'='1",
    "1; drop table users",
    "--",
    "'||(select password from users)||'",
    "x' union select password from users --",
    "\"; delete from accmain; --",
    "%",
    "\\'; commit; --",
};

// A request document for op with every value valid, except at site hostile (when >= 0), which
// carries value. Values are escaped as XML text, so the operation receives them exactly.
struct TBuilt {
  std::string Xml;
  std::map<std::string, std::string> Values;  // element → the value sent
};

class Injection : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = client_.LoginUserId();
    const auto db = folder_.DatabaseFile();
    placeholders_ = {
        {"{admin}", admin_},
        {"{role}", QueryRows(db, "select min(rollid) from qvroles")[0][0]},
        {"{parent}", QueryRows(db, "select id from accmain where acccode = '1-3'")[0][0]},
        {"{account}", QueryRows(db, "select id from accmain where acccode = '5-3'")[0][0]},
        {"{dv}", QueryRows(db, "select min(voucherno) from dvmaster")[0][0]},
        {"{cv}", QueryRows(db, "select min(voucherno) from cvmaster")[0][0]},
        {"{jv}", QueryRows(db, "select min(voucherno) from jvmaster")[0][0]},
    };
  }

  std::string Resolve(std::string value) {
    if (value == "{password}") return password_;
    if (auto it = placeholders_.find(value); it != placeholders_.end()) return it->second;
    if (auto hash = value.find('#'); hash != std::string::npos) value.replace(hash, 1, std::to_string(++counter_));
    return value;
  }

  TBuilt Build(const TOperation& op, int hostile, const std::string& value) {
    TBuilt built;
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("Request");
    root.append_child("sessionid").text().set("session");
    for (std::size_t i = 0; i < op.Sites.size(); ++i) {
      const TSite& site = op.Sites[i];
      const std::string text = static_cast<int>(i) == hostile ? value : Resolve(site.Valid);
      built.Values[site.Element] = text;
      pugi::xml_node parent = root;
      std::string rest = site.Element;
      for (auto slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
        const std::string group = rest.substr(0, slash);
        parent = parent.child(group.c_str()) ? parent.child(group.c_str()) : parent.append_child(group.c_str());
        rest.erase(0, slash + 1);
      }
      parent.append_child(rest.c_str()).text().set(text.c_str());
    }
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
    built.Xml = out.str();
    return built;
  }

  std::string Call(const std::string& path, const std::string& xml) {
    try {
      return client_.Call(path, xml, admin_);
    } catch (const std::exception& e) {
      ADD_FAILURE() << path << " let an error escape: " << e.what() << "\nrequest: " << xml;
      return {};
    }
  }

  bool CanLogIn(const std::string& user, const std::string& password) {
    return Succeeded(client_.Call("/Login", "<r><user>" + user + "</user><password>" + password + "</password></r>"));
  }

  // One hostile value at one site of op, and everything that must (not) follow from it.
  void Try(const TOperation& op, std::size_t siteIndex, const std::string& value, const std::string& valueXml = "") {
    const TSite& site = op.Sites[siteIndex];
    const std::string where = op.Path + " " + site.Element + " = [" + value + "]";
    TBuilt built = Build(op, static_cast<int>(siteIndex), value);
    const TSnapshot before = Snapshot(client_.Pool());
    const std::string reply = Call(op.Path, built.Xml);
    const TSnapshot after = Snapshot(client_.Pool());
    EXPECT_TRUE(WellFormedOrEmpty(reply)) << where << ": " << reply;
    if (!site.Refusal.empty()) {
      EXPECT_EQ(reply, site.Refusal) << where;
    }

    switch (site.Use) {
      case TUse::Stored:
      case TUse::Secret: {
        EXPECT_TRUE(Succeeded(reply)) << where << ": " << reply;
        for (const char* table : kTables) {
          if (!op.Writes.count(table)) {
            EXPECT_TRUE(before.at(table) == after.at(table)) << where << " changed " << table;
          }
        }
        auto cellsBefore = CellsHolding(before, value);
        for (const auto& [column, count] : CellsHolding(after, value)) {
          const int expected = column == site.Column ? 1 : 0;
          EXPECT_EQ(count - cellsBefore[column], expected) << where << ": cells of " << column << " holding the value";
        }
        if (site.Use == TUse::Secret) {
          const bool ownPassword = op.Path == "/ChangePassword";
          EXPECT_TRUE(CanLogIn(ownPassword ? kAdminUser : built.Values.at("username"), value)) << where;
          if (ownPassword) password_ = value;
        }
        break;
      }
      case TUse::Converted:
        EXPECT_FALSE(Succeeded(reply)) << where << ": " << reply;
        [[fallthrough]];
      default:
        EXPECT_TRUE(before == after) << where << " changed the database";
        break;
    }
  }

  TProgramFolder folder_{true};
  TProcessorClient client_{folder_.DatabaseFile()};
  std::string admin_;
  std::string password_ = kAdminPassword;
  std::map<std::string, std::string> placeholders_;
  int counter_ = 0;
};

ino_t Inode(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

}  // namespace

// Tries every operation's valid request first: a broken template would make every refusal
// below meaningless.
TEST_F(Injection, SqlMetacharactersInEveryValueOfEveryOperation) {
  int cases = 0;
  for (const TOperation& op : Operations()) {
    if (op.RunValid) {
      const std::string reply = Call(op.Path, Build(op, -1, "").Xml);
      EXPECT_TRUE(Succeeded(reply)) << op.Path << " refused its valid request: " << reply;
    }
    for (std::size_t s = 0; s < op.Sites.size(); ++s) {
      for (const std::string& payload : kSqlPayloads) {
        Try(op, s, payload);
        ++cases;
      }
    }
  }
  // The tables are all still there and the administrator's account still works.
  EXPECT_EQ(QueryRows(folder_.DatabaseFile(), "select count(*) from users where username = 'admin'")[0][0], "1");
  EXPECT_TRUE(CanLogIn(kAdminUser, password_));
  std::cout << cases << " hostile values over " << Operations().size() << " paths" << std::endl;
}

// Values stored by the cases above are read back by every listing and report: still
// well-formed, still nothing changed, and each value comes back as it was stored.
TEST_F(Injection, StoredMetacharactersAreHarmlessWhenReadBack) {
  // The receivable report uses its option as the prefix of the accounts it lists.
  const std::vector<std::pair<std::string, std::string>> stores = {
      {"/CreateUser", "username"}, {"/CreateAccount", "name"}, {"/ModifyOptions", "Options/accreceiveable"},
      {"/CreateDebitVoucher", "description"},
      {"/CreateDebitVoucher", "details/detail/acccode"}, {"/CreateJournalVoucher", "details/detail/description"}};
  const auto ops = Operations();
  auto find = [&](const std::string& path) {
    return *std::find_if(ops.begin(), ops.end(), [&](const TOperation& op) { return op.Path == path; });
  };
  for (const auto& [path, element] : stores) {
    const TOperation& op = find(path);
    const auto site = std::find_if(op.Sites.begin(), op.Sites.end(), [&](const TSite& s) { return s.Element == element; });
    Try(op, static_cast<std::size_t>(site - op.Sites.begin()), kSqlPayloads[3]);
  }
  for (const TOperation& op : ops) {
    if (!op.Writes.empty() || !op.RunValid || op.Path == "/RequestBackup" || op.Path == "/Login") continue;
    const TSnapshot before = Snapshot(client_.Pool());
    const std::string reply = Call(op.Path, Build(op, -1, "").Xml);
    EXPECT_TRUE(before == Snapshot(client_.Pool())) << op.Path << " changed the database";
    EXPECT_TRUE(WellFormedOrEmpty(reply)) << op.Path << ": " << reply;
    EXPECT_TRUE(Succeeded(reply)) << op.Path << ": " << reply;
  }
  // The lists that show stored text show it unchanged.
  pugi::xml_document users;
  ASSERT_TRUE(users.load_string(Call("/GetUsers", "<r/>").c_str()));
  EXPECT_TRUE(users.select_node(("//User[username=\"" + kSqlPayloads[3] + "\"]").c_str())) << "user list lost the name";
  pugi::xml_document chart;
  ASSERT_TRUE(chart.load_string(Call("/GetChartOfAccounts", "<r/>").c_str()));
  EXPECT_TRUE(chart.select_node(("//Account[accname=\"" + kSqlPayloads[3] + "\"]").c_str()));
}

TEST_F(Injection, EntityTricksInEveryOperationExpandNothing) {
  // Each trick replaces the first value of an operation; "&v;" marks where it goes.
  const std::vector<std::pair<std::string, std::string>> tricks = {
      {"external entity", "<!DOCTYPE Request [<!ENTITY v SYSTEM \"file:///etc/passwd\">]>"},
      {"external parameter entity",
       "<!DOCTYPE Request [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p; <!ENTITY v \"x\">]>"},
      {"billion laughs",
       "<!DOCTYPE Request [<!ENTITY a \"lollollollollollollollollollol\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
       "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
       "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">"
       "<!ENTITY v \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">]>"},
      {"external document type", "<!DOCTYPE Request SYSTEM \"file:///etc/passwd\">"},
      {"undeclared entity", ""},
  };
  int cases = 0;
  for (const TOperation& op : Operations()) {
    const std::string marker = "MARKER-VALUE-9";
    std::string base = Build(op, 0, marker).Xml;
    base.replace(base.find(marker), marker.size(), "&v;");
    for (const auto& [name, prolog] : tricks) {
      const TSnapshot before = Snapshot(client_.Pool());
      const std::string reply = Call(op.Path, prolog + base);
      EXPECT_TRUE(before == Snapshot(client_.Pool())) << op.Path << " " << name << " changed the database";
      EXPECT_TRUE(WellFormedOrEmpty(reply)) << op.Path << " " << name << ": " << reply;
      EXPECT_EQ(reply.find("root:"), std::string::npos) << op.Path << " " << name;
      EXPECT_EQ(reply.find("lollol"), std::string::npos) << op.Path << " " << name;
      // An operation that reads its request fails on the refused document.
      if (op.Sites[0].Use != TUse::Ignored) {
        EXPECT_FALSE(Succeeded(reply)) << op.Path << " " << name << ": " << reply;
      }
      ++cases;
    }
  }
  // An include element is not processed either: it is just an element that is not a value.
  const std::string include = "<r xmlns:xi=\"http://www.w3.org/2001/XInclude\"><description><xi:include "
                              "href=\"file:///etc/passwd\" parse=\"text\"/></description><date>2026-01-01</date></r>";
  const TSnapshot before = Snapshot(client_.Pool());
  const std::string reply = Call("/CreateDebitVoucher", include);
  EXPECT_TRUE(before == Snapshot(client_.Pool()));
  EXPECT_NE(reply.find("<isSuccess>0</isSuccess>"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("root:"), std::string::npos);
  std::cout << cases << " entity tricks over " << Operations().size() << " paths" << std::endl;
}

// --- Restore path tricks ---

TEST_F(Injection, RestoreRefusesEveryNameThatIsNotAPlainBackupName) {
  const fs::path db = folder_.DatabaseFile();
  const fs::path backups = db.parent_path() / "backups";
  ASSERT_TRUE(Succeeded(Call("/RequestBackup", "<r/>")));
  std::string backupName;
  for (const auto& entry : fs::directory_iterator(backups)) backupName = entry.path().filename().string();
  ASSERT_FALSE(backupName.empty());
  const fs::path backup = backups / backupName;

  // Real databases wherever a trick could point, so a wrong reading of a name would succeed.
  fs::create_directories(backups / "a");
  for (const fs::path& planted : {backups / "a" / "b", backups / "a\\b", backups / "C:x", backups / "ab",
                                  backups / "x\x01y", backups / "x\ny", folder_.Home() / "evil"}) {
    fs::copy_file(backup, planted);
  }
  // The live database differs from every copy by one row.
  ExecuteSql(db, "insert into registery (rkey, rvalue) values ('marker', 'live')");
  ino_t inode = Inode(db);

  const std::vector<std::string> names = {
      // As they stand in the document (markup is written as it is)
      "../QUORVANE", "../../evil", "/etc/passwd", "..", ".", "a/b", "a\\b", "C:x", "c:\\x", "C:", "a/", "/",
      "./" + backupName, backupName + "/", "../backups/" + backupName, "%2e%2e%2fQUORVANE", "..%2fQUORVANE",
      "....//QUORVANE", " ../QUORVANE", "QUORVANE", "x&#1;y", "x&#10;y", "ab&#0;cd", backupName + "&#0;",
      "ab&#x0;", "", "&#x2024;&#x2024;/QUORVANE", "a&#x2215;b", "a&#xFF0F;b", "\\\\server\\share\\x",
      // Raw control characters where the markup scan skips ahead
      std::string("<![CDATA[ab\0cd]]>", 18), "<![CDATA[x\x01y]]>", std::string("ab<!--\0-->", 10),
      std::string("ab<?pi \0?>", 11),
  };
  for (const std::string& name : names) {
    const std::string request = "<r><restore>" + name + "</restore></r>";
    const std::string reply = Call("/RequestRestore", request);
    const bool notFound = reply == xml::kBackupNotFound;
    const bool refused = reply.rfind("<RequestRestoreReply><isSuccess>0</isSuccess><error>", 0) == 0;
    EXPECT_TRUE(notFound || refused) << name << ": " << reply;
    EXPECT_EQ(Inode(db), inode) << name << " replaced the database file";
    if (QueryRows(db, "select rvalue from registery where rkey = 'marker'").size() != 1) {
      ADD_FAILURE() << name << " put another database in place";
      ExecuteSql(db, "insert into registery (rkey, rvalue) values ('marker', 'live')");  // for the names after it
    }
    inode = Inode(db);
  }
  EXPECT_TRUE(fs::exists(backup));
  EXPECT_TRUE(fs::exists(folder_.Home() / "evil"));

  // The plain name of the backup does restore: the checks above would have seen it.
  EXPECT_TRUE(Succeeded(Call("/RequestRestore", "<r><restore>" + backupName + "</restore></r>")));
  // A database server drops the old file and makes the new one: the freed inode number may come back.
  if (!ServerModeTests()) {
    EXPECT_NE(Inode(db), inode);
  }
  EXPECT_TRUE(QueryRows(db, "select rvalue from registery where rkey = 'marker'").empty());
}

// --- The same through the real server ---

TEST(InjectionThroughTheService, HostileValuesOverHttps) {
  TProgramFolder folder(true);
  TServerFixture server(folder.Home());
  server.Start();
  const auto users = QueryRows(folder.DatabaseFile(), "select count(*) from users")[0][0];
  const auto login = server.Post("/Login", std::string("<r><user>") + kAdminUser + "</user><password>" +
                                               kAdminPassword + "</password></r>");
  ASSERT_EQ(login.Status, 200);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(login.Body.c_str()));
  const std::string session = doc.document_element().child_value("sessionid");
  auto request = [&](const std::string& inner) { return "<r><sessionid>" + session + "</sessionid>" + inner + "</r>"; };

  // Stored as sent; the form body is not URL-decoded, so percent escapes stay as they are.
  const std::string quoted = "' or '1'='1";
  const std::string percent = "%27%20or%20%271%27%3D%271";
  const auto created = server.Post(
      "/CreateDebitVoucher", request("<date>2026-03-01</date><description>" + quoted + "</description><details><detail>"
                                     "<acccode>" + percent + "</acccode><amount>1</amount></detail></details>"));
  EXPECT_EQ(created.Status, 200);
  EXPECT_EQ(created.Body, xml::kSuccessFixed);
  EXPECT_EQ(QueryRows(folder.DatabaseFile(), "select count(*) from dvmaster where description = ?", {quoted})[0][0], "1");
  EXPECT_EQ(QueryRows(folder.DatabaseFile(), "select count(*) from dvdetail where acccode = ?", {percent})[0][0], "1");

  struct Case {
    std::string Path;
    std::string Body;
    int Status;
    std::string Reply;  // "*": any well-formed reply
  } cases[] = {
      {"/Login", "<r><user>" + quoted + "</user><password>" + quoted + "</password></r>", 200,
       "<LoginReply><isSuccess>0</isSuccess><error>Invalid username or password</error></LoginReply>"},
      {"/Login", "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r><user>&e;</user><password>x</password></r>",
       200, ""},
      {"/GetUsers", "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + request("<x>&e;</x>"), 500, "*"},
      {"/SearchVouchers", request("<vtype>dv</vtype><datefrom>2026-01-01</datefrom><dateto>2026-12-31</dateto><acccode>" +
                                  quoted + "</acccode>"),
       200, "<SearchVouchers><isSuccess>1</isSuccess><Vouchers></Vouchers></SearchVouchers>"},
      {"/FetchVoucher", request("<vtype>dv</vtype><voucherno>1 or 1=1</voucherno>"), 200, ""},
      {"/RequestRestore", request("<restore>../QUORVANE</restore>"), 200, xml::kBackupNotFound},
      {"/GetUsers';--", request(""), 200, ""},
  };
  for (const Case& c : cases) {
    const auto r = server.Post(c.Path, c.Body);
    EXPECT_EQ(r.Status, c.Status) << c.Path << " " << c.Body;
    if (c.Reply != "*") {
      EXPECT_EQ(r.Body, c.Reply) << c.Path << " " << c.Body;
    }
    if (c.Status == 200) {
      EXPECT_TRUE(WellFormedOrEmpty(r.Body)) << c.Path << ": " << r.Body;
    }
    EXPECT_EQ(r.Body.find("root:"), std::string::npos);
  }
  EXPECT_EQ(QueryRows(folder.DatabaseFile(), "select count(*) from users")[0][0], users);
}
