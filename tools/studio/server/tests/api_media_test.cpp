// The media-file, asset, reveal and picker routes, through HTTP against zo-studio.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "api_support.hpp"
#include "zo_editor/project.hpp"
#include "zo_media/files.hpp"
#include "zo_studio/send_file.hpp"

namespace {

using zo_test::Studio;
namespace fs = std::filesystem;

// Fills with a run of 23 letters that repeats: seed 'a' gives a to w and then a again. A slice
// taken at a wrong offset therefore differs from the right one, unless the error is a multiple of
// 23.
std::string bytes_of(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  return s;
}

// Parses each header against a file of 1000 bytes, so the last valid position is 999, then checks
// the date functions that the conditional requests in ArtifactFiles depend on.
TEST(SendFile, RangeHeaders) {
  using K = zo_studio::ByteRange::Kind;
  struct Row {
    const char* header;
    K kind;
    // Both ends are inclusive. They are compared for K::part rows alone; the zeros in the other
    // rows are fillers.
    std::uint64_t first, last;
  };
  // An end past the file is cut to 999. A suffix counts back from the end: -10 starts at 1000 - 10
  // = 990, and -5000, longer than the file, starts at 0 but is still a part. Position 1000 is one
  // past the last byte, so nothing can be served from it, and neither can an empty suffix. A
  // reversed range, another unit or a malformed number counts as no range at all: the whole file.
  const Row rows[] = {
      {"bytes=0-99", K::part, 0, 99},
      {"bytes=990-", K::part, 990, 999},
      {"bytes=900-5000", K::part, 900, 999},
      {"bytes=-10", K::part, 990, 999},
      {"bytes=-5000", K::part, 0, 999},
      {"bytes=5000-", K::unsatisfiable, 0, 0},
      {"bytes=1000-1000", K::unsatisfiable, 0, 0},
      {"bytes=-0", K::unsatisfiable, 0, 0},
      {"bytes=0-1,5-6", K::multipart, 0, 0},
      {"bytes=9-3", K::whole, 0, 0},
      {"items=0-1", K::whole, 0, 0},
      {"bytes=x-1", K::whole, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.header);
    auto r = zo_studio::parse_range(row.header, 1000);
    EXPECT_EQ(r.kind, row.kind);
    if (row.kind == K::part) {
      EXPECT_EQ(r.first, row.first);
      EXPECT_EQ(r.last, row.last);
    }
  }
  // HTTP allows three spellings of a date. All three here name one instant, so they must parse to
  // equal values: the two-digit year 94 is 1994, and the last form pads the day with a second
  // space. Writing the value back gives the first spelling.
  auto t = zo_studio::parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(t);
  EXPECT_EQ(zo_studio::http_date(*t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(zo_studio::parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), t);
  EXPECT_EQ(zo_studio::parse_http_date("Sun Nov  6 08:49:37 1994"), t);
  EXPECT_FALSE(zo_studio::parse_http_date("yesterday"));
}

// Takes one artifact through whole, partial, HEAD and conditional requests, then asks for paths
// the route must refuse, by their text or by where a link leads.
TEST(ApiMedia, ArtifactFiles) {
  Studio s;
  s.start();
  std::string id = s.create_project("files");
  // The space in the name is sent as %20 below, so the route has to decode the URL before it looks
  // for the file.
  std::string rel = "data/artifacts/" + id + "/thumbnails/a b.jpg";
  std::string content = bytes_of(1000, 'a');
  s.dir.write(rel, content);
  std::string url = "/api/artifacts/data/artifacts/" + id + "/thumbnails/a%20b.jpg";

  auto whole = s.get(url);
  ASSERT_EQ(whole.status, 200u) << whole.body;
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.header_or("content-type"), "image/jpeg");
  EXPECT_EQ(whole.header_or("content-length"), "1000");
  EXPECT_EQ(whole.header_or("accept-ranges"), "bytes");
  // A null pointer here means that the header is absent, not merely empty.
  EXPECT_EQ(whole.header("cache-control"), nullptr);
  // Kept to be sent back below. An HTTP date holds whole seconds while a file's time may hold
  // fractions, so the 304 further down needs the server to compare in whole seconds.
  std::string modified = whole.header_or("last-modified");
  EXPECT_TRUE(zo_studio::parse_http_date(modified)) << modified;

  // Positions 0 to 99 inclusive are 100 bytes; the number after the slash is the size of the whole
  // file.
  auto part = s.get(url, "Range: bytes=0-99\r\n");
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, content.substr(0, 100));
  EXPECT_EQ(part.header_or("content-range"), "bytes 0-99/1000");
  EXPECT_EQ(part.header_or("content-length"), "100");

  auto tail = s.get(url, "Range: bytes=990-\r\n");
  EXPECT_EQ(tail.status, 206u);
  EXPECT_EQ(tail.body, content.substr(990));

  auto beyond = s.get(url, "Range: bytes=5000-\r\n");
  EXPECT_EQ(beyond.status, 416u);
  EXPECT_EQ(beyond.header_or("content-range"), "bytes */1000");
  // Each range would be valid alone. Asking for two gets the same status as a range past the end,
  // told apart by its plain text body.
  auto several = s.get(url, "Range: bytes=0-1,5-6\r\n");
  EXPECT_EQ(several.status, 416u);
  EXPECT_EQ(several.body, "Cannot serve multipart range requests");

  // HEAD reports the length a GET would send, with no body after it.
  auto head = s.request("HEAD", url);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header_or("content-length"), "1000");
  EXPECT_EQ(head.body, "");

  // The server's own date sent back means nothing has changed since. The 1994 date is older than
  // the file just written, so the same condition then gives the full file, and If-Unmodified-Since
  // fails with 412.
  auto unchanged = s.get(url, "If-Modified-Since: " + modified + "\r\n");
  EXPECT_EQ(unchanged.status, 304u);
  EXPECT_EQ(unchanged.body, "");
  auto changed = s.get(url, "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
  EXPECT_EQ(changed.status, 200u);
  auto precondition = s.get(url, "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
  EXPECT_EQ(precondition.status, 412u);

  // An empty code marks an answer in plain text rather than a JSON error, and a null message is
  // one the loop leaves unchecked.
  struct Row {
    const char* label;
    std::string target;
    unsigned status;
    const char* code;
    const char* message;
  };
  // Two steps up from data/artifacts lead to this file. It exists, so the 400 for the climbing
  // rows cannot be put down to a missing file.
  s.dir.write("outside.txt", "secret");
  const std::string json_artifact = "data/artifacts/" + id + "/plan.json";
  const std::string json_bytes = R"({"text":"<script>alert(1)</script>"})";
  s.dir.write(json_artifact, json_bytes);
  const std::string control = "Invalid URL: Control character in `path`";
  // The escapes decode before the check: %2E%2E is "..", %2F is "/", and %C2%85 is the UTF-8 form
  // of the control character U+0085. A folder and a missing file have acceptable paths, so they
  // give 404 instead of 400.
  const Row rows[] = {
      {"climbing out", "/api/artifacts/data/artifacts/../../outside.txt", 400, "invalid_path", nullptr},
      {"encoded climb", "/api/artifacts/data/artifacts/%2E%2E/%2E%2E/outside.txt", 400, "invalid_path", nullptr},
      {"absolute", "/api/artifacts/%2Fetc%2Fpasswd", 400, "invalid_path", "只能读取项目媒体产物"},
      {"not an artifact", "/api/artifacts/data/tasks/" + id + "/project.json", 400, "invalid_path",
       "只能读取项目媒体产物"},
      {"a folder", "/api/artifacts/data/artifacts/" + id + "/thumbnails", 404, "source_missing", "媒体文件不存在"},
      {"missing", "/api/artifacts/data/artifacts/" + id + "/none.jpg", 404, "source_missing", "媒体文件不存在"},
      // A control character never reaches the file system: a NUL would have the JSON file
      // answered under the type of the name after it.
      {"NUL", "/api/artifacts/" + json_artifact + "%00.html", 400, "", nullptr},
      {"line feed", "/api/artifacts/" + json_artifact + "%0a.html", 400, "", nullptr},
      {"unit separator", "/api/artifacts/" + json_artifact + "%1F.html", 400, "", nullptr},
      {"DEL", "/api/artifacts/" + json_artifact + "%7f", 400, "", nullptr},
      {"C1 control", "/api/artifacts/" + json_artifact + "%C2%85.html", 400, "", nullptr},
  };
  // Links planted in the artifacts folder serve nothing elsewhere in the data root: one to the
  // project record, one to the tasks folder.
  const std::string record = "data/tasks/" + id + "/project.json";
  const std::string record_bytes = zo_test::read_text(s.dir.path / record);
  // The path of the link itself lies inside the artifacts folder, so a check of the text alone
  // would let it through; the refusal has to come from the place the link resolves to.
  fs::create_symlink(s.dir.path / record, s.dir.path / "data/artifacts" / id / "record.json");
  fs::create_directory_symlink(s.dir.path / "data/tasks", s.dir.path / "data/artifacts" / id / "tasks");
  const Row links[] = {
      {"a link to the project record", "/api/artifacts/data/artifacts/" + id + "/record.json", 400, "invalid_path",
       "只能读取项目媒体产物"},
      {"a link to the tasks folder", "/api/artifacts/data/artifacts/" + id + "/tasks/" + id + "/project.json", 400,
       "invalid_path", "只能读取项目媒体产物"},
  };
  // Kept apart from the other rows because the body that must not come back is the project record,
  // not the JSON artifact.
  for (const auto& row : links) {
    SCOPED_TRACE(row.label);
    auto r = s.get(row.target);
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(r.code(), row.code);
    EXPECT_EQ(r.json()["message"].as_string(), row.message);
    EXPECT_NE(r.body, record_bytes);
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto r = s.get(row.target);
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(r.code(), row.code);
    if (row.message) {
      EXPECT_EQ(r.json()["message"].as_string(), row.message);
    }
    // The string_view makes this a comparison of characters; two plain char pointers would be
    // compared by address.
    if (row.code == std::string_view("")) {
      EXPECT_EQ(r.body, control);
    }
    EXPECT_NE(r.body, json_bytes);
  }
  // The file itself is served under its own name's type, and never sniffed.
  auto plain = s.get("/api/artifacts/" + json_artifact);
  ASSERT_EQ(plain.status, 200u) << plain.body;
  EXPECT_EQ(plain.body, json_bytes);
  EXPECT_EQ(plain.header_or("content-type"), "application/json");
  EXPECT_EQ(plain.header_or("x-content-type-options"), "nosniff");
}

// Whoever wrote a project's file, it never runs script at the studio's origin: anything a browser
// could run (a page, an SVG, script, an unknown type) is a sandboxed download; pictures, video,
// sound and JSON are shown as they are, sandboxed too.
TEST(ApiMedia, ActiveFilesAreSandboxedDownloads) {
  Studio s;
  s.start();
  const std::string id = s.create_project("files");
  // The download flag decides between "attachment" and an empty disposition; the sandbox policy is
  // expected in both cases.
  struct Row {
    const char* name;
    const char* type;
    bool download;
  };
  const Row rows[] = {
      {"evil.html", "text/html; charset=utf-8", true},
      {"evil.svg", "image/svg+xml", true},
      {"evil.js", "text/javascript; charset=utf-8", true},
      {"evil.xml", "application/xml", true},
      {"evil.bin", "application/octet-stream", true},
      {"frame.jpg", "image/jpeg", false},
      {"clip.mp4", "video/mp4", false},
      {"song.wav", "audio/wav", false},
      {"plan.json", "application/json", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string rel = "data/artifacts/" + id + "/plans/R1/" + row.name;
    // Every row gets the same SVG bytes, whatever its extension, so the expected types can come
    // from the name alone and not from the content.
    s.dir.write(rel, "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>fetch('/api/projects')</script></svg>");
    // HEAD has to carry the same protective headers as GET, since both go through the same
    // expectations.
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      auto r = s.request(method, "/api/artifacts/" + rel);
      ASSERT_EQ(r.status, 200u) << r.body;
      EXPECT_EQ(r.header_or("content-type"), row.type);
      EXPECT_EQ(r.header_or("content-security-policy"), "sandbox");
      EXPECT_EQ(r.header_or("content-disposition"), row.download ? "attachment" : "");
    }
  }

  // The asset media route answers through the same responder: a source file of an active type too.
  zo_test::TempDir outside;
  const auto source = outside.write("page.svg", "<svg/>");
  // Adds the asset straight to the stored record while the server runs. The size and time must be
  // those of the real file: the media route compares them with the source and refuses a mismatch
  // as source_changed.
  auto editor = zo_editor::project::Editor::make(s.dir.path);
  auto p = editor->load(id);
  const auto signed_as = zo_media::files::source_signature(source);
  ASSERT_TRUE(signed_as);
  p->assets.push_back({.id = "asset-1",
                       .name = "page.svg",
                       .source_path = source.string(),
                       .source_size = signed_as->size,
                       .source_modified_ms = signed_as->modified_ms});
  ASSERT_TRUE(editor->write_json(*editor->task_path(id), *p));
  auto media = s.get("/api/projects/" + id + "/assets/asset-1/media");
  ASSERT_EQ(media.status, 200u) << media.body;
  EXPECT_EQ(media.header_or("content-security-policy"), "sandbox");
  EXPECT_EQ(media.header_or("content-disposition"), "attachment");
}

// A project with one asset whose source lies outside the data root, written as an import would.
struct AssetFixture {
  std::string id;
  fs::path source;
  std::string source_bytes = bytes_of(3000, 'A');

  // The studio must be running, as the project is created through it, and the outside folder must
  // outlive the fixture's use, as it holds the source. The expectations are non-fatal because
  // gtest's ASSERT macros return from the function, which a constructor does not allow.
  AssetFixture(const Studio& s, zo_test::TempDir& outside) {
    id = s.create_project("media");
    source = outside.write("clip.mov", source_bytes);
    auto editor = zo_editor::project::Editor::make(s.dir.path);
    auto p = editor->load(id);
    zo_contracts::MediaAsset asset;
    asset.id = "asset-1";
    asset.name = "clip.mov";
    asset.source_path = source.string();
    auto signed_as = zo_media::files::source_signature(source);
    EXPECT_TRUE(signed_as);
    asset.source_size = signed_as->size;
    asset.source_modified_ms = signed_as->modified_ms;
    p->assets.push_back(asset);
    EXPECT_TRUE(editor->write_json(*editor->task_path(id), *p));
  }

  // Loads the record afresh, changes the proxy of its one asset and writes the whole record back;
  // no path removes the proxy. Requests made afterwards are expected to follow the new record
  // without a restart.
  void set_proxy(const Studio& s, std::optional<std::string> path) const {
    auto editor = zo_editor::project::Editor::make(s.dir.path);
    auto p = editor->load(id);
    if (path) p->assets[0].proxy = zo_contracts::ProxyReference{*path, 0, 1000000};
    else p->assets[0].proxy.reset();
    EXPECT_TRUE(editor->write_json(*editor->task_path(id), *p));
  }
};

// Checks which file the route picks: the source while there is no proxy, then the proxy unless
// original=true is asked for. After that come proxies it must refuse and sources that no longer
// match the record.
TEST(ApiMedia, AssetMedia) {
  Studio s;
  s.start();
  zo_test::TempDir outside;
  AssetFixture f(s, outside);
  std::string url = "/api/projects/" + f.id + "/assets/asset-1/media";

  auto source = s.get(url);
  ASSERT_EQ(source.status, 200u) << source.body;
  EXPECT_EQ(source.body, f.source_bytes);
  EXPECT_EQ(source.header_or("content-type"), "video/quicktime");
  EXPECT_EQ(s.get(url + "?original=true").body, f.source_bytes);

  std::string proxy_rel = "data/artifacts/" + f.id + "/proxies/asset-1-run.mp4";
  s.dir.write(proxy_rel, "proxy bytes");
  f.set_proxy(s, proxy_rel);
  auto proxy = s.get(url);
  EXPECT_EQ(proxy.body, "proxy bytes");
  EXPECT_EQ(proxy.header_or("content-type"), "video/mp4");
  EXPECT_EQ(s.get(url + "?original=false").body, "proxy bytes");
  EXPECT_EQ(s.get(url + "?original=true").body, f.source_bytes);
  // A parameter the route doesn't know is ignored and does not hide the one after it.
  EXPECT_EQ(s.get(url + "?other=1&original=true").body, f.source_bytes);
  // Bytes 10 to 19 of the source are K to T. The proxy is only 11 bytes long, so the range must be
  // applied to the original.
  auto part = s.get(url + "?original=true", "Range: bytes=10-19\r\n");
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, f.source_bytes.substr(10, 10));

  struct QueryRow {
    const char* query;
    const char* reason;
  };
  // Only the words true and false are accepted, and a repeated parameter is an error even when
  // both values agree.
  const QueryRow queries[] = {
      {"?original=yes", "provided string was not `true` or `false`"},
      {"?original=1", "provided string was not `true` or `false`"},
      {"?original=true&original=true", "duplicate field `original`"},
  };
  for (const auto& row : queries) {
    SCOPED_TRACE(row.query);
    auto r = s.get(url + row.query);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, std::string("Failed to deserialize query string: ") + row.reason);
    // Compares the start alone, since a charset may follow the type.
    EXPECT_TRUE(r.header_or("content-type").starts_with("text/plain"));
  }

  // A proxy path outside the artifacts is refused even though the file exists.
  s.dir.write("data/tasks/" + f.id + "/fake.mp4", "x");
  f.set_proxy(s, "data/tasks/" + f.id + "/fake.mp4");
  auto refused = s.get(url);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.code(), "invalid_path");
  EXPECT_EQ(refused.json()["message"].as_string(), "只能读取项目媒体产物");

  // A proxy in another project's folder, named directly or through a link in this project's own
  // folder, is that project's: refused.
  const std::string other = s.create_project("other");
  const std::string theirs = "data/artifacts/" + other + "/proxies/theirs.mp4";
  s.dir.write(theirs, "their proxy");
  // The second path in the loop begins with this project's own folder and leaves it only through
  // this link, so it has to be resolved before its owner can be told.
  fs::create_directory_symlink(s.dir.path / "data/artifacts" / other / "proxies",
                               s.dir.path / "data/artifacts" / f.id / "linked");
  for (const std::string& named : {theirs, "data/artifacts/" + f.id + "/linked/theirs.mp4"}) {
    SCOPED_TRACE(named);
    f.set_proxy(s, named);
    auto foreign = s.get(url);
    EXPECT_EQ(foreign.status, 400u);
    EXPECT_EQ(foreign.code(), "invalid_path");
    // The message differs from the one for the tasks folder above: these files are artifacts, but
    // not of this project.
    EXPECT_EQ(foreign.json()["message"].as_string(), "产物不在项目内");
    EXPECT_NE(foreign.body, "their proxy");
  }
  // Without a proxy the bare URL serves the source again, which the source rows below need for
  // their empty query.
  f.set_proxy(s, std::nullopt);

  auto unknown = s.get("/api/projects/" + f.id + "/assets/nope/media");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.code(), "asset_not_found");

  // The source is served, original or not, only while it is the file the import recorded, told by
  // the source check of the run routes: a replacement of another size or of the same size with
  // another time is named as changed, a missing one as missing; never served as the original.
  const auto recorded_time = fs::last_write_time(f.source);
  // Writing gives the file a new time, so the recorded one is set last. The inner braces close the
  // stream first; a flush after the time was set would change it again. This also recreates the
  // file once the missing row has removed it.
  const auto put_back = [&] {
    { std::ofstream(f.source, std::ios::binary | std::ios::trunc) << f.source_bytes; }
    fs::last_write_time(f.source, recorded_time);
  };
  struct SourceRow {
    const char* label;
    std::function<void()> change;
    const char* code;
    std::string details;
  };
  // The rows give only the start of the details, up to the size found now; whatever follows is
  // left open.
  const std::string named = "asset asset-1 (" + f.source.string() + "): now ";
  const SourceRow rows[] = {
      {"other size",
       [&] { std::ofstream(f.source, std::ios::binary | std::ios::trunc) << bytes_of(2000, 'B'); },
       "source_changed", named + "2000 bytes"},
      {"same size, other time",
       [&] {
         { std::ofstream(f.source, std::ios::binary | std::ios::trunc) << bytes_of(3000, 'B'); }
         // The replacement has the recorded 3000 bytes, so the time, seven seconds later, is all
         // that differs in the signature.
         fs::last_write_time(f.source, recorded_time + std::chrono::seconds(7));
       },
       "source_changed", named + "3000 bytes"},
      {"missing", [&] { fs::remove(f.source); }, "source_missing", f.source.string()},
  };
  // The change is made anew for each query because put_back undoes it at the end of every round.
  for (const auto& row : rows) {
    for (const char* query : {"?original=true", ""}) {
      SCOPED_TRACE(std::string(row.label) + " " + query);
      row.change();
      auto r = s.get(url + query);
      // A missing source is 404, a changed one 400. Wrapping one side in std::string compares the
      // text, not the pointers.
      EXPECT_EQ(r.status, row.code == std::string("source_missing") ? 404u : 400u) << r.body;
      EXPECT_EQ(r.code(), row.code);
      ASSERT_TRUE(r.json()["details"].is_string()) << r.body;
      EXPECT_TRUE(r.json()["details"].as_string().starts_with(row.details)) << r.body;
      put_back();
      // Once size and time match again the source is served again, so an earlier refusal must not
      // be remembered.
      EXPECT_EQ(s.get(url + query).body, f.source_bytes);
    }
  }
}

// A removal must name the version the timeline has now. The test tries a wrong version, then an
// unknown asset, and last the removal that succeeds.
TEST(ApiMedia, AssetRemoval) {
  Studio s;
  s.start();
  zo_test::TempDir outside;
  AssetFixture f(s, outside);
  std::string url = "/api/projects/" + f.id + "/assets/asset-1";
  // Kept to show that a refused removal leaves the record unchanged to the byte.
  std::string before = zo_test::read_text(s.dir.path / "data/tasks" / f.id / "project.json");

  // The stored version is 0: one below is impossible, one above conflicts just the same.
  auto conflict = s.send_json("DELETE", url, R"({"version":1})");
  EXPECT_EQ(conflict.status, 409u) << conflict.body;
  EXPECT_EQ(conflict.code(), "version_conflict");
  EXPECT_EQ(zo_test::read_text(s.dir.path / "data/tasks" / f.id / "project.json"), before);
  // The version is right here, so the 404 comes from the asset id alone.
  auto unknown = s.send_json("DELETE", "/api/projects/" + f.id + "/assets/nope", R"({"version":0})");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.code(), "asset_not_found");

  // The removal takes the asset out of the project and moves the timeline from version 0 to 1; the
  // user's source file stays on disk.
  auto removed = s.send_json("DELETE", url, R"({"version":0})");
  ASSERT_EQ(removed.status, 200u) << removed.body;
  EXPECT_TRUE(removed.json()["assets"].as_array().empty());
  EXPECT_EQ(removed.json()["timeline"]["version"].as_u64(), 1u);
  EXPECT_TRUE(fs::exists(f.source));
}

// The file manager is replaced by a script that appends its argument to a log and exits with the
// number held in the status file. As it reads that file on each run, the test can turn success
// into failure without restarting the server.
TEST(ApiMedia, Reveal) {
  zo_test::TempDir tools;
  fs::path log = tools.path / "revealed";
  fs::path status = tools.path / "status";
  tools.write("status", "0");
  fs::path program = tools.write("reveal.sh",
                                 "#!/bin/sh\necho \"$1\" >> '" + log.string() + "'\nexit $(cat '" + status.string() +
                                     "')\n",
                                 true);
  Studio s;
  s.start({"ZORVANE_REVEAL=" + program.string()});
  std::string id = s.create_project("reveal");
  std::string rel = "data/artifacts/" + id + "/exports/out.mp4";
  s.dir.write(rel, "video");

  auto shown = s.send_json("POST", "/api/reveal", R"({"path":")" + rel + R"("})");
  ASSERT_EQ(shown.status, 200u) << shown.body;
  // The server answers with the path after links are resolved, and the temporary folder may itself
  // lie behind one, so the expected path is resolved too.
  fs::path canonical = fs::canonical(s.dir.path / rel);
  EXPECT_EQ(shown.json()["path"].as_string(), canonical.string());
  // Exactly one line means the script ran once. This has to be read before the folder request,
  // which runs it again.
  EXPECT_EQ(zo_test::read_text(log), canonical.string() + "\n");

  auto folder = s.send_json("POST", "/api/reveal", R"({"path":"data/artifacts/)" + id + R"(/exports"})");
  EXPECT_EQ(folder.status, 200u) << folder.body;

  struct Row {
    const char* label;
    std::string path;
    unsigned status;
    const char* code;
    const char* message;
  };
  const Row rows[] = {
      {"outside the artifacts", "data/tasks/" + id + "/project.json", 400, "invalid_path", "只能读取项目媒体产物"},
      {"climbing", "data/artifacts/../../etc", 400, "invalid_path", nullptr},
      {"missing", "data/artifacts/" + id + "/none.mp4", 404, "source_missing", "文件不存在"},
      {"NUL", "data/artifacts/" + id + "/exports/out.mp4\\u0000.html", 400, "invalid_path",
       "项目数据路径必须为项目内相对路径"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto r = s.send_json("POST", "/api/reveal", R"({"path":")" + row.path + R"("})");
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(r.code(), row.code);
    if (row.message) {
      EXPECT_EQ(r.json()["message"].as_string(), row.message);
    }
  }

  // From here the script exits with 1: it starts but reports failure. The message differs from the
  // one below, where the program cannot be started at all.
  tools.write("status", "1");
  auto failed = s.send_json("POST", "/api/reveal", R"({"path":")" + rel + R"("})");
  EXPECT_EQ(failed.status, 400u);
  EXPECT_EQ(failed.code(), "dialog_failed");
  EXPECT_EQ(failed.json()["message"].as_string(), "无法在文件管理器中显示这个文件");

  // The program is set when a server starts, so this case takes a second studio, with a project
  // and an artifact of its own.
  Studio missing_program;
  missing_program.start({"ZORVANE_REVEAL=" + (tools.path / "no-such-program").string()});
  std::string other = missing_program.create_project("reveal");
  missing_program.dir.write("data/artifacts/" + other + "/a.jpg", "x");
  auto cannot = missing_program.send_json("POST", "/api/reveal", R"({"path":"data/artifacts/)" + other + R"(/a.jpg"})");
  EXPECT_EQ(cannot.status, 400u);
  EXPECT_EQ(cannot.code(), "dialog_failed");
  EXPECT_EQ(cannot.json()["message"].as_string(), "无法打开文件管理器");
}

// Without osascript (this platform) the pickers cannot be shown: dialog_failed, the rest goes on.
TEST(ApiDialogs, PickersWithoutTheScriptingHost) {
  Studio s;
  // With this PATH a lookup by name finds no program, so the result is the same on a machine that
  // has osascript.
  s.start({"PATH=/nonexistent"});
  // Even an array or null gets as far as opening the picker: the error is dialog_failed, not
  // invalid_request.
  for (std::string body : {R"({"kind":"audio"})", "{}", "[1]", "null"}) {
    SCOPED_TRACE(body);
    auto r = s.send_json("POST", "/api/dialogs/media", body);
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_EQ(r.code(), "dialog_failed");
    EXPECT_EQ(r.json()["message"].as_string(), "无法打开文件选择对话框");
  }
  // The same "{}" that passed above is refused here for its content type, before any picker is
  // tried.
  auto not_json = s.request("POST", "/api/dialogs/media", "{}", "text/plain");
  EXPECT_EQ(not_json.code(), "invalid_request");
  auto folder = s.request("POST", "/api/dialogs/project-folder");
  EXPECT_EQ(folder.code(), "dialog_failed");
  // The folder is there even though its picker could not be shown.
  EXPECT_TRUE(fs::is_directory(s.dir.path / "data/artifacts/by-name"));
  EXPECT_EQ(s.get("/api/health").status, 200u);
}

}  // namespace
