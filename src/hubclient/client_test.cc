// The hub client: its status table and safe-text rule, and its exchanges
// with the fake hub (tests/fakes/hub.py): listings, the byte cap of a
// download, and the multipart uploads as the hub receives them.
#include "hubclient/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "geoserverclient/fake_peer.h"
#include "strx/ascii.h"

namespace mirelo::hubclient {
namespace {

using json = nlohmann::json;
using publishing::testing::FakePeer;

constexpr char kToken[] = "mhp_0123456789abcdef";

// Each call in these tests runs under the background context.
ctx::Context Bg() { return ctx::Context::Background(); }

// Each row checks the code and the message, that details carry the status, and that hub_code
// appears, lower-cased, only when the row gives one. A code can outrank its status: 400 with
// UNAUTHENTICATED is an auth failure and 404 with dataset_exists is hub_dataset_exists. A 403
// still stays access denied despite that code.
TEST(HubStatusTest, RowsInOrder) {
  // 300 bytes is past the 240-byte cap, so its row expects only the first 240 bytes back.
  const std::string long_text(300, 'x');
  struct Row {
    int status;
    const char* hub_code;
    std::string text;
    const char* code;
    std::string message;
  };
  // A 500 hides its text while a 418 shows it. "Bearer" in mixed case still hides the text, and
  // HTML markup passes unchanged because the rule only looks for a leading "{" and the two token
  // words.
  const Row rows[] = {
      {401, "", "", "hub_auth_failed", "Hub authentication failed."},
      {400, "UNAUTHENTICATED", "", "hub_auth_failed", "Hub authentication failed."},
      {403, "dataset_exists", "", "hub_access_denied", "Hub access denied."},
      // The code rows come before the 404 row.
      {404, "dataset_exists", "", "hub_dataset_exists",
       "Dataset already exists. Choose New version or use another name."},
      {409, "download_unavailable", "", "hub_download_unavailable",
       "This Hub dataset version cannot currently be downloaded for processing."},
      {404, "dataset_ambiguous", "", "invalid_hub",
       "This dataset name exists in more than one Hub folder. Choose a folder."},
      {400, "version_not_found", "gone", "hub_not_found", "Hub dataset or version was not found."},
      {504, "", "", "timeout", "The Hub request timed out."},
      {503, "auth_unavailable", "", "hub_unreachable", "Hub is temporarily unavailable."},
      {502, "", "", "hub_unreachable", "Hub is unreachable."},
      {422, "", "", "invalid_hub", "Hub rejected the request."},
      {409, "", "", "invalid_hub", "Hub reported a conflict."},
      {409, "", "token Bearer abc leaked", "invalid_hub", "Hub returned an unexpected response."},
      {409, "", long_text, "invalid_hub", long_text.substr(0, 240)},
      {400, "", "<b>bad</b> request", "invalid_hub", "<b>bad</b> request"},
      {418, "", "teapot", "hub_unexpected", "teapot"},
      {500, "", "database exploded", "hub_unexpected", "Hub returned an unexpected response."},
  };
  for (const Row& row : rows) {
    // Statuses repeat across rows, so the trace names both status and hub code to tell a failing
    // row apart.
    SCOPED_TRACE(std::to_string(row.status) + " " + row.hub_code);
    encerr::Error e = MapStatus(row.status, row.hub_code, row.text);
    EXPECT_EQ(e.code(), row.code);
    EXPECT_EQ(e.message(), row.message);
    EXPECT_EQ(e.details().value("status", 0), row.status);
    // An empty hub_code literal stands for "no code given", which must leave the key out of
    // details rather than set it to "".
    if (*row.hub_code != '\0') {
      EXPECT_EQ(e.details().value("hub_code", ""), strx::Lower(row.hub_code));
    } else {
      EXPECT_FALSE(e.details().contains("hub_code"));
    }
  }
}

TEST(HubStatusTest, ErrorBodyMessageReplacesTheText) {
  // Both the code and the message arrive padded: the code comes back trimmed and lower-cased as
  // "conflict_x", and the message trimmed.
  encerr::Error e =
      DecodeError(409, R"({"error":{"code":" Conflict_X ","message":"  Name taken  "}})");
  EXPECT_EQ(e.message(), "Name taken");
  EXPECT_EQ(e.details()["hub_code"], "conflict_x");
  // A body that is not the hub's error record is the text itself, and a
  // JSON text is never shown.
  EXPECT_EQ(DecodeError(400, "plain words").message(), "plain words");
  // This body is JSON but not the hub's error record, so it is treated as text. Because it begins
  // with "{", the safe-text rule replaces it.
  EXPECT_EQ(DecodeError(400, R"({"detail":"x"})").message(),
            "Hub returned an unexpected response.");
}

// Trimming, blank input, a leading "{", and the two words in any case. "Basic" is not one of the
// words, so that credential text passes through as is.
TEST(HubSafeTextTest, Table) {
  const std::pair<std::string, std::string> rows[] = {
      {"  fine  ", "fine"},
      {"", "Hub returned an unexpected response."},
      {"{\"a\":1}", "Hub returned an unexpected response."},
      {"your MHP_abc token", "Hub returned an unexpected response."},
      {"BEARER xyz", "Hub returned an unexpected response."},
      {"Authorization: Basic abc", "Authorization: Basic abc"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(UserSafeMessage(in), want) << in;
}

// Backslashes split like slashes, and a trailing slash leaves "sub" as the last element. "///" has
// no element, so it falls back like "" and "upload". A space and a quote each become "_".
TEST(HubUploadFilenameTest, Table) {
  const std::pair<const char*, const char*> rows[] = {
      {"C:\\work\\out\\roads.gpkg", "roads.gpkg"},
      {"dir/sub/", "sub"},
      {"", "output.bin"},
      {"upload", "output.bin"},
      {"///", "output.bin"},
      {"a b\"c.tif", "a_b_c.tif"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(UploadFilename(in), want) << in;
}

// One fake serves the suite; each test starts from an empty hub.
class HubClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory name carries the process id, so concurrent runs of the suite get separate
    // directories.
    dir_ = new std::string(::testing::TempDir() + "hubclient-" + std::to_string(::getpid()));
    std::filesystem::create_directories(*dir_);
    // The "token=user" argument tells the fake which user owns kToken, which is why Me answers
    // "mapper".
    fake_ = new FakePeer("hub.py", {"--token", std::string(kToken) + "=mapper", "--dir",
                                    *dir_ + "/fake"});
  }
  static void TearDownTestSuite() {
    // The fake is stopped before its directory is removed.
    delete fake_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    // Each test starts from an empty hub and an empty request log. The padded token checks that
    // Client trims it before sending.
    Post("/_reset", json::object());
    client_.base_url = fake_->URL("/api/v1/");
    client_.token = std::string("  ") + kToken + " ";
  }

  // Hooks go through the transport directly with TrustedGuard, not through Client. ASSERT_TRUE
  // inside this void helper returns only from Post, not from the calling test.
  static void Post(const std::string& hook, const json& body) {
    httpc::Options o;
    o.guard = httpc::TrustedGuard();
    httpc::Request req;
    req.method = "POST";
    req.url = fake_->URL(hook);
    req.body = httpc::BytesBody(body.dump());
    ASSERT_TRUE(httpc::Client(o).Do(Bg(), req));
  }
  std::string File(const std::string& name, const std::string& bytes) {
    std::string path = *dir_ + "/" + name;
    // Written in binary so bytes such as CRLF reach the fake unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  void Seed(const json& seed) { Post("/_seed", seed); }
  // The fake's log of requests since the last reset, in arrival order; tests index it by call
  // position.
  json Requests() { return fake_->Hook("/_requests"); }

  static inline std::string* dir_ = nullptr;
  static inline FakePeer* fake_ = nullptr;
  Client client_;
};

TEST_F(HubClientTest, MeSendsTheTrimmedTokenAndAWrongOneFails) {
  auto me = client_.Me(Bg());
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(me->username, "mapper");
  // The log holds the token without the padding SetUp added.
  EXPECT_EQ(Requests()[0]["authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(Requests()[0]["accept"], "application/json");

  Client wrong = client_;
  // A copy keeps the fake's base URL and swaps only the token. The 401 that follows must yield
  // exactly hub_code and status in details.
  wrong.token = "mhp_wrong";
  auto refused = wrong.Me(Bg());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "hub_auth_failed");
  EXPECT_EQ(refused.error().details(), json({{"hub_code", "unauthenticated"}, {"status", 401}}));
}

TEST_F(HubClientTest, ListingsFollowTheFolderRules) {
  // Folder 13 is a child of 12. rootset has no folder_id, and inthree points at folder 3, which is
  // not seeded.
  Seed({{"folders", {{{"id", 12}, {"name", "roads"}}, {{"id", 13}, {"parent_id", 12},
                                                       {"name", "old"}}}},
        {"datasets",
         {{{"name", "rootset"}, {"versions", {{{"path", File("a", "x")}}}}},
          {{"name", "inthree"}, {"folder_id", 3}},
          {{"name", "intwelve"}, {"folder_id", 12}}}}});
  auto tree = client_.ListFolders(Bg(), true);
  ASSERT_TRUE(tree) << tree.error().message();
  // With the tree asked for, folder 13 nests under 12, leaving one top-level entry whose child
  // path joins both names.
  ASSERT_EQ(tree->size(), 1u);
  ASSERT_EQ((*tree)[0].children.size(), 1u);
  EXPECT_EQ((*tree)[0].children[0].path, "/roads/old");

  // Folder 0 sends no filter (request 1 has an empty query), so the client itself keeps only
  // rootset. It drops inthree and intwelve because their folder_id is not 0.
  auto root = client_.ListDatasets(Bg(), 0);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].name, "rootset");
  auto twelve = client_.ListDatasets(Bg(), 12);
  ASSERT_TRUE(twelve);
  ASSERT_EQ(twelve->size(), 1u);
  EXPECT_EQ((*twelve)[0].name, "intwelve");
  auto all = client_.ListDatasets(Bg(), -1);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);

  json reqs = Requests();
  EXPECT_EQ(reqs[0]["query"], json({{"tree", "true"}}));
  EXPECT_EQ(reqs[1]["query"], json::object());  // folder 0: no filter
  EXPECT_EQ(reqs[2]["query"], json({{"folder_id", "12"}}));
  EXPECT_EQ(reqs[3]["query"], json::object());

  // Name and label are both trimmed, and "LATEST" goes out as "latest" in the path. rootset's
  // single seeded version gives version 1.
  auto latest = client_.GetVersion(Bg(), " rootset ", " LATEST ", 0);
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(latest->version, 1);
  EXPECT_EQ(Requests()[4]["path"], "/api/v1/datasets/rootset/versions/latest");
  auto missing = client_.ListVersions(Bg(), "nothing", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "hub_not_found");
  // A name that is blank after trimming gets its own message, not a hub error.
  auto blank = client_.ListVersions(Bg(), "  ", 0);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "A dataset is required.");
}

TEST_F(HubClientTest, DownloadOfExactlyTheCapPassesAndOneByteMoreFails) {
  // "exact" is seeded with a "../" file name to check that only the last element is kept. "Roads
  // 2024" holds 65 bytes, one past the cap set below, and its fake answer carries no
  // Content-Disposition.
  Seed({{"datasets",
         {{{"name", "exact"},
           {"versions", {{{"path", File("exact", std::string(64, 'a'))},
                          {"file_name", "../roads.gpkg"}}}}},
          {{"name", "Roads 2024"},
           {"versions", {{{"path", File("over", std::string(65, 'b'))},
                          {"disposition", false}}}}}}}});
  client_.max_bytes = 64;
  httpc::StringSink sink;
  auto meta = client_.DownloadVersion(Bg(), "exact", "v1", 0, &sink);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->size, 64);
  EXPECT_EQ(meta->filename, "roads.gpkg");
  EXPECT_EQ(sink.data(), std::string(64, 'a'));

  httpc::StringSink over;
  // An empty label goes out as "latest", and the space in the name is percent-encoded, as request
  // 1's path shows.
  auto refused = client_.DownloadVersion(Bg(), "Roads 2024", "", 0, &over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "download_too_large");
  EXPECT_EQ(refused.error().message(), "The Hub dataset exceeds the maximum allowed size.");
  EXPECT_EQ(refused.error().details(), json({{"max_bytes", 64}}));
  EXPECT_EQ(Requests()[1]["path"], "/api/v1/datasets/Roads%202024/versions/latest/download");

  // Without a Content-Disposition the sanitised dataset name stands.
  client_.max_bytes = 0;
  httpc::StringSink named;
  auto fallback = client_.DownloadVersion(Bg(), "Roads 2024", "1", 0, &named);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->filename, "Roads_2024");
  // A null sink fails.
  EXPECT_FALSE(client_.DownloadVersion(Bg(), "exact", "1", 0, nullptr));
}

TEST_F(HubClientTest, UploadsStreamChunkedWithTheFolderFields) {
  // The CRLF and dashes inside the file check that multipart framing does not confuse body bytes
  // with a boundary; the fake must count exactly bytes.size().
  const std::string bytes = "GPKG-bytes-\r\n--not-a-boundary\r\n";
  // A fresh FileBody per call, since each upload reads its body once.
  auto body = [&] {
    auto b = httpc::FileBody(File("result.gpkg", bytes));
    EXPECT_TRUE(b);
    return *b;
  };
  auto made = client_.CreateDataset(Bg(), " parcels ", 12, "C:\\out\\result.gpkg", body());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->name, "parcels");
  EXPECT_EQ(made->version, 1);
  EXPECT_EQ(made->folder_id, 12);
  EXPECT_TRUE(made->created);
  // Same name in the same folder: the hub's dataset_exists code maps to hub_dataset_exists. This
  // failed call still appears in the request log as reqs[1].
  auto again = client_.CreateDataset(Bg(), "parcels", 12, "result.gpkg", body());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "hub_dataset_exists");
  // The name "upload" falls back to "output.bin", and the second version of parcels is 2.
  auto next = client_.UploadVersion(Bg(), "parcels", 12, "upload", body());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->version, 2);
  // Folder 0 adds no folder fields, so only "name" is sent (uploads[2]).
  auto root = client_.CreateDataset(Bg(), "rooted", 0, "r.gpkg", body());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->folder_id, 0);

  // The failed create leaves no upload here, so three records remain, in call order.
  json uploads = fake_->Hook("/_uploads");
  ASSERT_EQ(uploads.size(), 3u) << uploads.dump();
  // Fields arrive in send order: name, then folder_id, then folder.
  EXPECT_EQ(uploads[0]["fields"], json({{"name", "parcels"}, {"folder_id", "12"}, {"folder", "12"}}));
  EXPECT_EQ(uploads[0]["filename"], "result.gpkg");
  EXPECT_EQ(uploads[0]["part_type"], "application/octet-stream");
  EXPECT_EQ(uploads[0]["size"], bytes.size());
  EXPECT_EQ(uploads[1]["fields"], json({{"folder_id", "12"}, {"folder", "12"}}));
  EXPECT_EQ(uploads[1]["filename"], "output.bin");
  EXPECT_EQ(uploads[2]["fields"], json({{"name", "rooted"}}));
  json reqs = Requests();
  for (const json& r : reqs) {
    EXPECT_TRUE(r["chunked"].get<bool>()) << r.dump();
    EXPECT_TRUE(r["content_type"].get<std::string>().starts_with("multipart/form-data; boundary="));
  }
  // reqs[2] is UploadVersion, which repeats the folder in its query; the root-level create in
  // reqs[3] has none.
  EXPECT_EQ(reqs[2]["path"], "/api/v1/datasets/parcels/versions");
  EXPECT_EQ(reqs[2]["query"], json({{"folder_id", "12"}}));
  EXPECT_EQ(reqs[3]["query"], json::object());

  auto nameless = client_.CreateDataset(Bg(), " ", 0, "x", body());
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message(), "A dataset name is required.");
  // A null body is refused with its own message.
  auto fileless = client_.UploadVersion(Bg(), "parcels", 0, "x", nullptr);
  ASSERT_FALSE(fileless);
  EXPECT_EQ(fileless.error().message(), "A file is required.");
}

TEST_F(HubClientTest, AnUnreachableHubAndABadBaseAreCoded) {
  Client gone = client_;
  // Nothing listens on port 1 of the loopback address, so the connection is refused; that is coded
  // the same as a name that does not resolve.
  gone.base_url = "http://127.0.0.1:1";
  auto down = gone.Me(Bg());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code(), "hub_unreachable");
  EXPECT_EQ(down.error().message(), "Hub is unreachable.");
  gone.base_url = "http://hub.invalid";  // a name that never resolves
  auto unknown = gone.Me(Bg());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), "hub_unreachable");
  Client bad = client_;
  // A non-http scheme is refused before anything is sent. The empty log also shows the two earlier
  // calls went elsewhere, not to the fake.
  bad.base_url = "ftp://hub.example.org";
  auto refused = bad.ListFolders(Bg(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Hub URL must use http or https.");
  EXPECT_EQ(Requests().size(), 0u);
}

}  // namespace
}  // namespace mirelo::hubclient
