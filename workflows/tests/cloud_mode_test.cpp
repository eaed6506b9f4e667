// The cloud settings file, the mode switch, sign-in and sign-out, the connection check and the
// slots that apply fills, against the fake cloud service.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_cloud.hpp"
#include "zo_basics/caller.hpp"
#include "zo_test/eventually.hpp"
#include "zo_test/ports.hpp"
#include "zo_test/env.hpp"
#include "zo_test/temp_dir.hpp"
#include "zo_understanding_agent/analysis.hpp"
#include "zo_understanding_agent/describe.hpp"
#include "zo_workflows/backend.hpp"
#include "zo_workflows/cloud/mode.hpp"
#include "zo_workflows/cloud/remote_planner.hpp"
#include "zo_workflows/cloud/remote_review.hpp"
#include "zo_workflows/cloud/understanding.hpp"
#include "../src/cloud/test_seams.hpp"
#include "zo_workflows/review/reviewer.hpp"

namespace {

namespace fs = std::filesystem;
namespace mode = zo_workflows::cloud::mode;
namespace cc = zo_workflows::cloud::client;
using mode::CloudSettings;
using mode::CloudStatus;
using mode::Mode;
using zo_contracts::json::Value;
using zo_test::CloudReply;
using zo_test::CloudRequest;
using zo_test::FakeCloud;

// Tests drive the cloud mode functions through two real folders and an in-process fake service. A
// test usually builds a CloudEnv, writes a settings file or an edition file into it, calls
// save_settings, sign_in, sign_out, choose, check or apply, then reads the file back and looks at
// the implementations now installed. Those slots and the environment variables belong to the whole
// process, so CloudEnv puts both back when it goes, and it must outlive the calls made under it.
// Table tests build a fresh CloudEnv or rewrite the file for every case. The last tests run calls
// on several threads and hold one reply at the service to fix the order of events.
constexpr const char* kGoodToken = "tok-good-4711";

// A config folder of its own (ZORVANE_CONFIG_DIR) and a resources folder for the edition file;
// the slots are cleared again at the end.
struct CloudEnv {
  // Members are built in this order: the two paths derive from tmp, and env takes its value from
  // config. Moving tmp below them would read an unbuilt path. Destruction runs backwards, so the
  // variable is restored before the folder it names is deleted.
  zo_test::TempDir tmp;
  fs::path config = tmp.path / "conf" / "zorvane";
  fs::path resources = tmp.path / "res";
  zo_test::ScopedEnv env{"ZORVANE_CONFIG_DIR", config.string()};

  // Just the resources folder is made. The config folder and its parent stay absent, so a first
  // save has to create both, which the permission test depends on.
  CloudEnv() { fs::create_directories(resources); }
  // The local implementations back in their slots: without the edition a test may have made
  // hosted-only, empty settings clear the slots.
  ~CloudEnv() {
    // The error_code overload does not throw, which matters in a destructor, where an escaping
    // exception would end the program. An edition file that was not written is no error for it.
    // This body runs before the members are destroyed, so ZORVANE_CONFIG_DIR still names the
    // test's folder during apply.
    std::error_code ec;
    fs::remove(resources / "config" / "cloud.json", ec);
    mode::apply(resources, CloudSettings{});
  }

  fs::path file() const { return config / "cloud.json"; }
  std::string text() const { return zo_test::read_text(file()); }
  // The text goes in as given, bypassing save_settings, so a test can plant malformed JSON or a
  // layout that the real save would not produce.
  void settings(std::string_view json) const { zo_test::write_text(file(), json); }
  void edition(std::string_view json) const { zo_test::write_text(resources / "config" / "cloud.json", json); }
};

// A service that knows one token: "/healthz" answers "ok", "/v1/me" a user, "/v1/check" a model.
FakeCloud::Handler service(std::string name = "Ann") {
  // The name is captured by value because the handler is called long after this function has
  // returned. An empty name is a case of its own: the connection check then shows the id alone.
  return zo_test::with_bearer(kGoodToken, [name](const CloudRequest& r) {
    if (r.target == "/healthz") return CloudReply::text("ok");
    if (r.target == "/v1/me") return CloudReply::json(Value(zo_contracts::json::Object{{"user_id", "u1"}, {"name", name}}));
    // The literal is known to parse, so the result is dereferenced unchecked. The 999 ms has no
    // place in the message the check test expects, "p / m · 输入 3 · 输出 4 tokens", which is made of
    // the provider, the model and the two token counts.
    if (r.target == "/v1/check")
      return CloudReply::json(*zo_contracts::json::parse_value(
          R"({"provider":"p","model":"m","elapsed_ms":999,"input_tokens":3,"output_tokens":4})"));
    return CloudReply::error(404, "not_found", "no such route");
  });
}
// The service above whose model check fails.
FakeCloud::Handler model_down() {
  // The wrapped service lives inside the closure. "/v1/check" is answered before it is consulted,
  // so that route fails whatever token comes; other routes still pass through the token test.
  return [next = service()](const CloudRequest& r) {
    return r.target == "/v1/check" ? CloudReply::error(500, "model_error", "model down") : next(r);
  };
}
// No token is looked at here. Everything but "/healthz" is a 404, so an "unauthorized" step seen
// with this handler must come from the client's own knowledge that it has no token.
FakeCloud::Handler healthy_only() {
  return [](const CloudRequest& r) {
    return r.target == "/healthz" ? CloudReply::text("ok") : CloudReply::error(404, "not_found", "no");
  };
}

// Whether the slots hold the cloud implementations: all five, or none of them.
bool slots_cloud() {
  // A cast of a null pointer gives null, so an empty slot and a slot with a local implementation
  // both count as not cloud. The parameter slot has no object to cast here and is probed by
  // params_local.
  bool planner = std::dynamic_pointer_cast<cc::RemotePlanner>(zo_workflows::backend::planner()) != nullptr;
  bool store = std::dynamic_pointer_cast<cc::CloudStore>(zo_workflows::backend::understanding()) != nullptr;
  bool reviewer = std::dynamic_pointer_cast<cc::RemoteReviewer>(zo_workflows::review::reviewer()) != nullptr;
  bool describer = std::dynamic_pointer_cast<cc::CloudUnderstanding>(zo_understanding_agent::describe::remote()) != nullptr;
  // A half-done switch shows up as flags that differ, for example 1011 when the store alone was
  // left behind. The failure is non-fatal, and the planner's flag is returned for the caller's own
  // expectation.
  EXPECT_TRUE(planner == store && store == reviewer && reviewer == describer)
      << planner << store << reviewer << describer;
  return planner;
}

// The parameter slot: the local source reads the (absent) analysis file and gives the defaults; the
// cloud source asks the service, which fails with an empty or unreachable address.
bool params_local(const fs::path& resources) {
  // Success or failure is the whole signal: the values are not compared. It works as a probe
  // because tests that expect the cloud source give it an address where no parameters can be had.
  return zo_understanding_agent::analysis::request(resources, std::nullopt).has_value();
}

TEST(CloudSettingsFile, ReadsEveryFormAndFallsBackToDefaults) {
  struct Case {
    const char* name;
    // An absent file and an unreadable one are separate cases, although both must end in the
    // defaults.
    std::optional<std::string> text;  // none: no file
    CloudSettings expected;
  };
  // Keys may come in any order, while the array form is positional: mode, url, token, user id,
  // user name. One bad value discards the whole file rather than one field:
  // {"mode":"xyz","token":"t"} loads with an empty token, not with "t". White space after the
  // closing brace is accepted, other text is not.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {}},
      {"only mode", R"({"mode":"cloud"})", {.mode = Mode::cloud}},
      {"all keys and an unknown one",
       R"({"user_name":"N","mode":"cloud","url":"https://c.example","token":"t","user_id":"i","extra":[1]})",
       {Mode::cloud, "https://c.example", "t", "i", "N"}},
      {"array form", R"(["cloud","https://c.example","t","i","N"])", {Mode::cloud, "https://c.example", "t", "i", "N"}},
      {"trailing white space", "{\"mode\":\"cloud\"}\n \n", {.mode = Mode::cloud}},
      {"trailing text", R"({"mode":"cloud"} x)", {}},
      {"unknown mode", R"({"mode":"xyz","token":"t"})", {}},
      {"not JSON", "mode=cloud", {}},
      {"wrong type", R"({"token":5})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for every case, since a file left by the previous one would turn "no file"
    // into something else.
    CloudEnv env;
    if (c.text) env.settings(*c.text);
    EXPECT_EQ(mode::load_settings(), c.expected);
  }
}

TEST(CloudSettingsFile, SavedInTableOrderOwnerOnlyWithoutFinalNewline) {
  CloudEnv env;
  ASSERT_TRUE(mode::save_settings({Mode::cloud, "https://c.example", "secret", "u1", "Ann"}));
  // The bytes are compared, not the parsed values, so key order, the two-space indent and the
  // missing newline after the brace are all fixed by this expectation.
  EXPECT_EQ(env.text(),
            "{\n  \"mode\": \"cloud\",\n  \"url\": \"https://c.example\",\n  \"token\": \"secret\",\n"
            "  \"user_id\": \"u1\",\n  \"user_name\": \"Ann\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(env.file().c_str(), &st), 0);
  // st_mode also carries the file type, so the mask 0777 keeps the permission bits alone. The file
  // holds the token, hence no access for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Every folder the save made is the owner's only.
  for (const fs::path& dir : {env.config, env.config.parent_path()}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  // Saved again: replaced, no temporary sibling left.
  ASSERT_TRUE(mode::save_settings({}));
  EXPECT_EQ(mode::load_settings(), CloudSettings{});
  // Counting directory entries catches a leftover under whatever name: cloud.json alone gives 1, a
  // forgotten temporary file would give 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(env.config), fs::directory_iterator()), 1);
}

TEST(CloudSettingsFile, StorageFailuresAreCredentialStorageErrors) {
  {
    SCOPED_TRACE("ZORVANE_CONFIG_DIR empty: the file has no folder");
    // Set but empty is an error of its own. HOME is left as it is in this block, so the refusal
    // also shows that an empty value does not fall back to it.
    zo_test::ScopedEnv env("ZORVANE_CONFIG_DIR", "");
    auto r = mode::save_settings({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "credential-storage");
    EXPECT_EQ(r.error().message, "配置目录无效");
  }
  {
    SCOPED_TRACE("neither ZORVANE_CONFIG_DIR nor HOME: nothing beside the working directory");
    zo_test::TempDir cwd;
    // The working directory belongs to the process, so it is remembered and put back. Moving into
    // an empty folder means that a file written by a relative path would land where the is_empty
    // check below finds it.
    auto old = fs::current_path();
    fs::current_path(cwd.path);
    {
      zo_test::ScopedEnv dir("ZORVANE_CONFIG_DIR", std::nullopt);
      zo_test::ScopedEnv home("HOME", std::nullopt);
      ASSERT_FALSE(mode::config_dir());
      EXPECT_EQ(mode::config_dir().error().code, "credential-storage");
      auto r = mode::save_settings({Mode::cloud, "", "secret", "", ""});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "credential-storage");
      // Loading does not report the missing folder as saving does: it answers with the defaults.
      EXPECT_EQ(mode::load_settings(), CloudSettings{});
    }
    // The inner scope has ended by now, so both variables are back, and leaving the folder here
    // comes before TempDir removes it.
    fs::current_path(old);
    EXPECT_TRUE(fs::is_empty(cwd.path));
  }
  {
    SCOPED_TRACE("the config folder is a file");
    CloudEnv env;
    // A plain file now sits at the path where the folder belongs, so creating the directory cannot
    // succeed, and the save stops before there is anything to write into.
    zo_test::write_text(env.config, "x");
    auto r = mode::save_settings({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "credential-storage");
    EXPECT_EQ(r.error().message, "无法创建配置目录");
    EXPECT_TRUE(r.error().details);
  }
  {
    SCOPED_TRACE("cloud.json is a folder: the rename fails and the temporary file goes");
    CloudEnv env;
    // A file cannot be renamed over a directory, so the save gets as far as its last step and
    // fails there. This is the case where a temporary file with the token already exists and has
    // to be removed.
    fs::create_directories(env.file() / "inner");
    auto r = mode::save_settings({Mode::cloud, "", "secret", "", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "credential-storage");
    EXPECT_EQ(r.error().message, "无法保存云端登录信息");
    // The details may describe the failed rename but must not carry the token that was being
    // saved.
    EXPECT_EQ(r.error().details.value_or("").find("secret"), std::string::npos);
    // The one entry left is the cloud.json folder itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(env.config), fs::directory_iterator()), 1);
  }
}

TEST(CloudStatus, FollowsSettingsAndEdition) {
  struct Case {
    const char* name;
    std::optional<std::string> edition;
    std::optional<std::string> settings;
    CloudStatus expected;
  };
  // The settings win over the edition for the address, while hosted_only wins over the settings
  // for the mode: a file saying "dev" still gives cloud. An edition that does not parse counts as
  // none. signed_in follows from a stored token, with no call to the service.
  const std::vector<Case> cases = {
      {"nothing at all", std::nullopt, std::nullopt, {}},
      {"edition url", R"({"url":"https://e.example"})", std::nullopt, {.url = "https://e.example"}},
      {"settings url wins", R"({"url":"https://e.example"})", R"({"url":"https://s.example","token":"t"})",
       {.url = "https://s.example", .signed_in = true}},
      {"hosted-only edition over a dev file", R"({"hosted_only":true})", R"({"mode":"dev","user_id":"u"})",
       {.mode = Mode::cloud, .hosted_only = true, .user_id = "u"}},
      {"malformed edition", "{", R"({"mode":"cloud"})", {.mode = Mode::cloud}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudEnv env;
    if (c.edition) env.edition(*c.edition);
    if (c.settings) env.settings(*c.settings);
    EXPECT_EQ(mode::status(env.resources, mode::load_settings()), c.expected);
    // A client exists exactly when the effective mode is cloud, not the mode in the file. The
    // malformed edition case has no address at all and still gets one, so having a client does not
    // mean it can reach anything.
    EXPECT_EQ(mode::client(env.resources, mode::load_settings()).has_value(), c.expected.mode == Mode::cloud);
  }
}

TEST(CloudApply, InstallsTheCloudImplementationsOrClearsThem) {
  CloudEnv env;
  // The starting point: no settings file and no edition, with the slots as the previous CloudEnv
  // cleared them. Without it the later switch to cloud would prove nothing.
  EXPECT_FALSE(slots_cloud());
  EXPECT_TRUE(params_local(env.resources));
  EXPECT_EQ(zo_understanding_agent::describe::remote(), nullptr);

  // Only "mode": installed with the edition's address and an empty token, nothing checked.
  env.edition(R"({"url":"http://127.0.0.1:1"})");
  env.settings(R"({"mode":"cloud"})");
  // The settings have no url, so the address comes from the edition. Making the client and
  // applying the mode both succeed although the token is empty, so neither is a sign that the
  // service accepted the user.
  auto c = mode::client(env.resources, mode::load_settings());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->base(), "http://127.0.0.1:1");
  EXPECT_EQ(c->token(), "");
  mode::apply(env.resources, mode::load_settings());
  EXPECT_TRUE(slots_cloud());
  EXPECT_FALSE(params_local(env.resources));

  // Applying settings whose mode is not cloud must undo the previous apply completely, including
  // the parameter source, since the slots outlive the settings that filled them.
  mode::apply(env.resources, CloudSettings{});
  EXPECT_FALSE(slots_cloud());
  EXPECT_TRUE(params_local(env.resources));

  // A hosted-only edition puts the cloud in use whatever the file says.
  env.edition(R"({"hosted_only":true})");
  // The edition written above replaces the earlier one and has no url, so the installed parameter
  // source has an empty address and its request fails, which params_local reports as false.
  mode::apply(env.resources, CloudSettings{});
  EXPECT_TRUE(slots_cloud());
  EXPECT_FALSE(params_local(env.resources));
}

TEST(CloudSignIn, StoresTheTrimmedAddressAndTheUser) {
  FakeCloud cloud(service());
  CloudEnv env;
  auto r = mode::sign_in(env.resources, "  " + cloud.url() + "//  ", std::string(" \t") + kGoodToken + "\n");
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, (CloudStatus{Mode::cloud, false, cloud.url(), true, "u1", "Ann"}));
  EXPECT_EQ(mode::load_settings(), (CloudSettings{Mode::cloud, cloud.url(), kGoodToken, "u1", "Ann"}));
  EXPECT_TRUE(slots_cloud());
  ASSERT_EQ(cloud.requests_to("/v1/me").size(), 1u);
  EXPECT_EQ(cloud.requests_to("/v1/me")[0].header("authorization"), std::string("Bearer ") + kGoodToken);

  // No address given (or null): the stored one serves.
  r = mode::sign_in(env.resources, std::nullopt, kGoodToken);
  ASSERT_TRUE(r) << r.error().debug();
  // An address of blanks counts as not given, so the stored one is kept. This differs from an
  // address of slashes, which the next test covers.
  r = mode::sign_in(env.resources, "   ", kGoodToken);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(mode::load_settings().url, cloud.url());

  // Signing out keeps the mode and the address.
  r = mode::sign_out(env.resources);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (CloudStatus{Mode::cloud, false, cloud.url(), false, "", ""}));
  EXPECT_EQ(mode::load_settings(), (CloudSettings{Mode::cloud, cloud.url(), "", "", ""}));
  EXPECT_TRUE(slots_cloud());
}

TEST(CloudSignIn, OnlySlashesEmptyTheAddressAndTheEditionServes) {
  FakeCloud cloud(service());
  CloudEnv env;
  env.settings(R"({"url":"https://old.example"})");
  env.edition(R"({"url":")" + cloud.url() + R"("})");
  // " /// " is not blank, so it counts as a given address and replaces the old one, but nothing is
  // left once the slashes are stripped. The edition then serves.
  auto r = mode::sign_in(env.resources, " /// ", kGoodToken);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->url, cloud.url());
  // The status carries the address in effect, while the file keeps what the user's input came to,
  // here the empty text. Storing the edition's address would pin it against a later edition.
  EXPECT_EQ(mode::load_settings().url, "");
}

TEST(CloudSignIn, RefusalsLeaveTheFileUnchangedAndNeverEchoTheToken) {
  FakeCloud cloud(service());
  CloudEnv env;
  // One line without spaces, unlike the indented layout that save_settings writes. Even a save of
  // identical values would change the bytes, so comparing the text detects any rewrite.
  const std::string before = R"({"mode":"dev","url":")" + cloud.url() + R"(","token":"","user_id":"","user_name":""})";
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::string token;
    std::string code;
    std::string message;  // "" : any
    bool contacts_service;
  };
  const zo_test::RefusingPort refusing;  // bound, never listened on: connections are refused
  // An empty code or message means that this part is not compared. contacts_service speaks of the
  // fake alone: the unknown token is the one case that has to ask it, and the rest must leave its
  // request log empty. The two long inputs have 1,100,000 characters, more than the 1,048,576 of a
  // mebibyte.
  const std::vector<Case> cases = {
      {"blank token", std::nullopt, " \t ", "invalid_request", "请填写登录令牌", false},
      {"control byte in the token", std::nullopt, "tok\r\nX-Evil: 1", "invalid_token", "登录令牌无效", false},
      {"delete byte in the token", std::nullopt, "tok\x7f", "invalid_token", "登录令牌无效", false},
      {"unknown token", std::nullopt, "tok-wrong-0001", "invalid_token", "登录令牌无效", true},
      {"plain http to another host", "http://example.invalid", "tok-secret-0002", "", "", false},
      {"not a service", refusing.url(), "tok-secret-0003", "cloud_unavailable", "", false},
      // Refused in words before anything is sent, not by the transport running out of memory.
      {"a token of 1.1 MB", std::nullopt, std::string(1'100'000, 't'), "invalid_token", "登录令牌无效", false},
      {"an address of 1.1 MB", "https://" + std::string(1'100'000, 'a') + ".example", "tok-secret-0004",
       "invalid_request", "云端服务地址过长", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // File and request log are both reset for every case, otherwise the unknown token's request
    // would be counted against the cases after it.
    env.settings(before);
    cloud.clear();
    auto r = mode::sign_in(env.resources, c.url, c.token);
    ASSERT_FALSE(r);
    if (!c.code.empty()) {
      EXPECT_EQ(r.error().code, c.code);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
    // The debug text is searched as well as the message, so a token tucked into the details would
    // also be found.
    EXPECT_EQ(r.error().debug().find(c.token), std::string::npos) << r.error().debug();
    EXPECT_EQ(env.text(), before);
    EXPECT_EQ(cloud.requests().empty(), !c.contacts_service);
    EXPECT_FALSE(slots_cloud());
  }
  {
    SCOPED_TRACE("no address anywhere");
    // A second environment takes over ZORVANE_CONFIG_DIR until the block ends. With neither a
    // settings file nor an edition, there is no address to fall back on.
    CloudEnv bare;
    auto r = mode::sign_in(bare.resources, std::nullopt, kGoodToken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid_request");
    EXPECT_EQ(r.error().message, "请填写云端服务地址");
    EXPECT_FALSE(fs::exists(bare.file()));
  }
}

// What "/v1/me" names is bounded as every reply field is: a name past its bytes is cut and marked,
// its control and reordering characters dropped, and the studio shows what it saved; an id it
// cannot keep refuses the sign-in, and nothing more goes to the service.
TEST(CloudSignIn, TheUserTheServiceNamesIsBoundedOrRefused) {
  struct Case {
    const char* name;
    std::string user_id, user_name;
    std::string shown;  // the name the studio shows; "…" at the end: a start of the name, cut
    bool signs_in;
  };
  const std::string mebibyte(std::size_t{1} << 20, 'n');
  // The name is for display, so it is repaired: "An\r\n\x01n\x7f" becomes "Ann". The id identifies
  // the user, so it is refused rather than altered: dropping the newline from "u\n1" would yield
  // "u1", a different id. The name with Chinese characters places them after 1000 bytes, well
  // beyond the cut.
  const std::vector<Case> cases = {
      {"a name of 1 MiB", "u1", mebibyte, "nnn…", true},
      {"a Chinese name past the bound", "u1", std::string(1000, 'x') + "旅行者", "xxx…", true},
      {"control characters in the name", "u1", "An\r\n\x01n\x7f", "Ann", true},
      {"right-to-left marks in the name", "u1", "\u202Eabc\u200F\u2066d\u2069", "abcd", true},
      {"a plain name", "u1", "Ann", "Ann", true},
      {"an id of 1 MiB", mebibyte, "Ann", "", false},
      {"an empty id", "", "Ann", "", false},
      {"a control character in the id", "u\n1", "Ann", "", false},
      {"a right-to-left override in the id", "u\u202E1", "Ann", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud(zo_test::with_bearer(kGoodToken, [&](const CloudRequest& r) {
      if (r.target == "/v1/me")
        return CloudReply::json(Value(zo_contracts::json::Object{{"user_id", c.user_id}, {"name", c.user_name}}));
      return CloudReply::error(404, "not_found", "no such route");
    }));
    CloudEnv env;
    const std::string before = R"({"mode":"dev","url":")" + cloud.url() + R"(","token":"","user_id":"","user_name":""})";
    env.settings(before);
    auto r = mode::sign_in(env.resources, std::nullopt, kGoodToken);
    // The count holds for refused and accepted users alike: a sign-in makes no health or model
    // call of its own.
    EXPECT_EQ(cloud.requests().size(), 1u);  // "/v1/me" alone
    if (!c.signs_in) {
      EXPECT_FALSE(r);
      // Expectations with continue, rather than assertions, let the remaining cases run after one
      // has failed, and keep the error from being read when there is none.
      if (r) continue;
      EXPECT_EQ(r.error().code, "cloud_error");
      EXPECT_EQ(r.error().message, "云端服务返回的用户信息无效");
      EXPECT_NE(r.error().details.value_or("").find("user_id"), std::string::npos);
      EXPECT_EQ(env.text(), before);
      EXPECT_FALSE(slots_cloud());
      continue;
    }
    EXPECT_TRUE(r) << r.error().debug();
    if (!r) continue;
    // What GET "/api/cloud" shows, read back from the file, is what the sign-in answered.
    const CloudStatus shown = mode::status(env.resources, mode::load_settings());
    EXPECT_EQ(shown, *r);
    EXPECT_EQ(shown.mode, Mode::cloud);
    EXPECT_TRUE(shown.signed_in);
    EXPECT_EQ(shown.user_id, c.user_id);
    // The bound is in bytes and includes the mark. "…" takes 3 bytes in UTF-8, so at most 253
    // bytes of the name itself remain.
    EXPECT_LE(shown.user_name.size(), 256u);
    if (c.shown.ends_with("…")) {
      EXPECT_TRUE(shown.user_name.ends_with("…")) << shown.user_name;
      // Taking the mark's 3 bytes off "nnn…" leaves "nnn", which must be how the shown name
      // begins. This shows that the start was kept, without fixing the exact length of the cut.
      EXPECT_TRUE(shown.user_name.starts_with(c.shown.substr(0, c.shown.size() - std::string("…").size())));
      EXPECT_TRUE(zo_contracts::json::valid_utf8(shown.user_name));
    } else {
      EXPECT_EQ(shown.user_name, c.shown);
    }
    EXPECT_TRUE(slots_cloud());
  }
}

// A sign-in whose "/v1/me" fails with an error past every bound (a ToolError of several MiB, one
// past the error body's bound, 100 MiB streamed, a gateway's HTML page) or one that echoes the
// token is refused with the error as the studio keeps every error of the service: its texts within
// a few hundred bytes and 16 KiB, cut and marked, the token redacted. Nothing is saved.
TEST(CloudSignIn, AnErrorOfTheServiceIsKeptBoundedAndRedacted) {
  const std::string token_text = std::string("token ") + kGoodToken + " refused";
  struct Case {
    const char* name;
    // A function, so that a reply of many megabytes is built when the service is asked for it and
    // not while the table is set up.
    std::function<CloudReply()> reply;
    std::string code, message;  // "" for message: cut and marked
    std::string details_start;
  };
  auto streamed = [](unsigned status, std::string head, std::string piece, std::size_t times, std::string tail) {
    CloudReply r = CloudReply::repeated(std::move(head), std::move(piece), times, std::move(tail));
    r.status = status;
    return r;
  };
  // The body's size decides which error comes out. Within kErrorBodyBytes it is parsed, and the
  // service's own code survives. Beyond it, or when it is HTML, the code becomes "cloud_error",
  // the message is made from the HTTP status, and the details start with the raw body.
  const std::vector<Case> cases = {
      {"a ToolError of 6 MiB",
       [&] {
         // 3u << 20 is 3,145,728, so details and message take 3 MiB each, 6 MiB together. The
         // expected code shows that this is still parsed; both texts then have to be cut
         // separately.
         return streamed(500,
                         R"({"code":"quota_exceeded","details":")" + std::string(3u << 20, 'd') + R"(","message":")",
                         "m", 3u << 20, R"("})");
       },
       "quota_exceeded", "", "ddd"},
      {"a ToolError of 8 MiB",
       [&] { return streamed(500, R"({"code":"quota_exceeded","message":")", "m", cc::kErrorBodyBytes, R"("})"); },
       "cloud_error", "云端服务出错（500 Internal Server Error）", R"({"code":"quota_exceeded","message":"mmm)"},
      {"a ToolError of 100 MiB",
       [&] { return streamed(503, R"({"code":"x","message":")", std::string(1024, 'm'), 100u << 10, R"("})"); },
       "cloud_error", "云端服务出错（503 Service Unavailable）", R"({"code":"x","message":"mmm)"},
      {"a gateway's page of 9 MiB that quotes the token",
       [&] {
         // 9u << 10 is 9216 pieces of 1024 bytes, 9 MiB. The token stands near the start, inside
         // the part that is kept, so cutting alone would not hide it.
         CloudReply r = streamed(502, "<html><body>Bearer " + std::string(kGoodToken) + "<p>", std::string(1024, 'g'),
                                 9u << 10, "</body></html>");
         r.headers = {{"Content-Type", "text/html"}};
         return r;
       },
       "cloud_error", "云端服务出错（502 Bad Gateway）", "<html><body>Bearer [redacted]<p>ggg"},
      {"a ToolError that echoes the token",
       [&] {
         // The token appears in all three fields, the code included: "bad_tok-good-4711" has to
         // come out as "bad_[redacted]".
         return CloudReply::json(
             Value(zo_contracts::json::Object{
                 {"code", "bad_" + std::string(kGoodToken)}, {"message", token_text}, {"details", token_text}}),
             500);
       },
       "bad_[redacted]", "token [redacted] refused", "token [redacted] refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud(zo_test::with_bearer(kGoodToken, [&](const CloudRequest& r) {
      if (r.target == "/v1/me") return c.reply();
      return CloudReply::error(404, "not_found", "no such route");
    }));
    cloud.keep_bodies(false);
    CloudEnv env;
    const std::string before =
        R"({"mode":"dev","url":")" + cloud.url() + R"(","token":"","user_id":"","user_name":""})";
    env.settings(before);
    auto r = mode::sign_in(env.resources, std::nullopt, kGoodToken);
    ASSERT_FALSE(r);
    const zo_contracts::ToolError& e = r.error();
    EXPECT_EQ(e.code, c.code);
    EXPECT_LE(e.message.size(), cc::kServiceTextBytes);
    if (c.message.empty()) {
      EXPECT_TRUE(e.message.ends_with("…")) << e.message;
    } else {
      EXPECT_EQ(e.message, c.message);
    }
    const std::string details = e.details.value_or("");
    EXPECT_LE(details.size(), cc::kServiceDetailsBytes);
    // The prefix is compared because the rest is filler cut at a bound. The failure output is
    // limited to 200 bytes for the same reason.
    EXPECT_TRUE(details.starts_with(c.details_start)) << details.substr(0, 200);
    EXPECT_EQ(e.debug().find(kGoodToken), std::string::npos);
    EXPECT_EQ(env.text(), before);
    EXPECT_FALSE(slots_cloud());
  }
}

// A settings file that would not read back is not saved, and the save says so.
TEST(CloudSettingsFile, ASaveThatWouldNotReadBackIsRefused) {
  CloudEnv env;
  env.settings(R"({"mode":"dev"})");
  CloudSettings settings;
  settings.mode = Mode::cloud;
  // The path alone is 1 MiB, which makes the whole file longer than that. The save must find this
  // out before it replaces the old file, whose text is compared below.
  settings.url = "https://cloud.example/" + std::string(std::size_t{1} << 20, 'p');
  auto saved = mode::save_settings(settings);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, "credential-storage");
  EXPECT_EQ(saved.error().message, "无法保存云端登录信息");
  EXPECT_EQ(env.text(), R"({"mode":"dev"})");
  std::size_t left = 0;
  // Adding the comparison counts each entry with another name as 1, so a temporary file left by
  // the refused save would show.
  for (const auto& entry : fs::directory_iterator(env.config)) left += entry.path().filename() != "cloud.json";
  EXPECT_EQ(left, 0u);
}

// A service address with a user name or password is refused at sign-in; one already in the file
// (written by hand) is never shown and never reached, so curl never sends it as Basic.
TEST(CloudAddress, APasswordInTheServiceUrlIsRefusedAndNeverShown) {
  FakeCloud cloud(service());
  CloudEnv env;
  constexpr const char* kPassword = "pw-9931-hidden";
  const std::string with_password = "http://ann:" + std::string(kPassword) + "@" + cloud.url().substr(7);
  const std::string refusal = "云端服务地址不能包含用户名或密码，请只填写服务地址";

  auto r = mode::sign_in(env.resources, with_password, kGoodToken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid_request");
  EXPECT_EQ(r.error().message, refusal);
  EXPECT_EQ(r.error().debug().find(kPassword), std::string::npos) << r.error().debug();
  EXPECT_FALSE(fs::exists(env.file()));

  // Written by hand because sign_in has just refused this address. The token is the good one, so
  // the password in the address is all that can stop the check.
  env.settings(R"({"mode":"cloud","url":")" + with_password + R"(","token":")" + kGoodToken + R"("})");
  auto shown = mode::status(env.resources, mode::load_settings());
  EXPECT_EQ(shown.url.find(kPassword), std::string::npos) << shown.url;
  // The user name stays readable and the password alone is replaced.
  EXPECT_NE(shown.url.find("ann:[redacted]@"), std::string::npos) << shown.url;
  auto steps = mode::check(env.resources);
  ASSERT_TRUE(steps) << steps.error().debug();
  // The refusal arrives as a failed first step, not as an error of check itself, so the caller
  // still gets a list to show.
  ASSERT_EQ(steps->size(), 1u);
  EXPECT_FALSE(steps->front().ok);
  EXPECT_EQ(steps->front().message, refusal);
  EXPECT_TRUE(cloud.requests().empty());
}

TEST(CloudChoose, SwitchesWithoutSignInAndKeepsTheRest) {
  CloudEnv env;
  // The file has no mode, so the start is local. Nothing needs to listen at the address: choose
  // succeeds without asking the service, and signed_in comes from the stored "t" unverified.
  env.settings(R"({"url":"http://127.0.0.1:1","token":"t","user_id":"u","user_name":"n"})");
  auto r = mode::choose(env.resources, Mode::cloud);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(*r, (CloudStatus{Mode::cloud, false, "http://127.0.0.1:1", true, "u", "n"}));
  EXPECT_EQ(mode::load_settings(), (CloudSettings{Mode::cloud, "http://127.0.0.1:1", "t", "u", "n"}));
  EXPECT_TRUE(slots_cloud());

  r = mode::choose(env.resources, Mode::dev);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mode, Mode::dev);
  EXPECT_FALSE(slots_cloud());

  env.edition(R"({"hosted_only":true})");
  // Refused before saving. The file still says dev from the switch before, although the edition
  // makes cloud the mode in effect.
  r = mode::choose(env.resources, Mode::dev);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid_request");
  EXPECT_EQ(r.error().message, "这个版本只能使用云端服务");
  EXPECT_EQ(mode::load_settings().mode, Mode::dev);
}

TEST(CloudCheck, StepsStopAtTheFirstFailure) {
  FakeCloud cloud;
  CloudEnv env;
  {
    // No settings file exists yet, so the mode is local, and check answers with an error in place
    // of a list of steps.
    SCOPED_TRACE("local mode");
    auto r = mode::check(env.resources);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid_request");
    EXPECT_EQ(r.error().message, "全部在本机时不连接云端服务");
  }
  struct Case {
    const char* name;
    FakeCloud::Handler handler;
    std::string url;  // "" : the fake's
    std::string token;
    std::vector<std::tuple<std::string, bool, std::string, std::string>> steps;  // key, ok, message, code
  };
  const zo_test::RefusingPort refusing;  // bound, never listened on: connections are refused
  // A list ends with its first failed step: a rejected token gives two entries and no "model"
  // entry. "$url" stands for the address in use, since the fake's is known only at run time. An
  // empty message means that some text must be there, whatever it says.
  const std::vector<Case> cases = {
      {"unreachable", healthy_only(), refusing.url(), kGoodToken, {{"service", false, "", "cloud_unavailable"}}},
      {"not signed in", healthy_only(), "", "", {{"service", true, "$url", ""}, {"sign_in", false, "还没有登录", "unauthorized"}}},
      {"rejected token", service(), "", "tok-wrong", {{"service", true, "$url", ""}, {"sign_in", false, "", "unauthorized"}}},
      {"model fails", model_down(), "", kGoodToken,
       {{"service", true, "$url", ""}, {"sign_in", true, "Ann（u1）", ""}, {"model", false, "model down", "model_error"}}},
      {"all well", service(), "", kGoodToken,
       {{"service", true, "$url", ""}, {"sign_in", true, "Ann（u1）", ""},
        {"model", true, "p / m · 输入 3 · 输出 4 tokens", ""}}},
      {"user without a name", service(""), "", kGoodToken,
       {{"service", true, "$url", ""}, {"sign_in", true, "u1", ""}, {"model", true, "p / m · 输入 3 · 输出 4 tokens", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.set_handler(c.handler);
    cloud.clear();
    const std::string url = c.url.empty() ? cloud.url() : c.url;
    // Saved directly, since sign_in would refuse the wrong or missing token. The user fields are
    // left empty, so "Ann（u1）" in a step can only have come from "/v1/me".
    ASSERT_TRUE(mode::save_settings({Mode::cloud, url, c.token, "", ""}));
    auto r = mode::check(env.resources);
    ASSERT_TRUE(r) << r.error().debug();
    // An assertion, because the loop below indexes the answer by the expected count.
    ASSERT_EQ(r->size(), c.steps.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& [key, ok, message, code] = c.steps[i];
      EXPECT_EQ((*r)[i].key, key);
      EXPECT_EQ((*r)[i].ok, ok);
      if (message == "$url") {
        EXPECT_EQ((*r)[i].message, url);
      } else if (!message.empty()) {
        EXPECT_EQ((*r)[i].message, message);
      } else {
        EXPECT_FALSE((*r)[i].message.empty());
      }
      EXPECT_EQ((*r)[i].code, code);
    }
    // With no token the answer is known in advance, so the client must not ask the service who the
    // user is.
    if (c.token.empty()) {
      EXPECT_TRUE(cloud.requests_to("/v1/me").empty());
    }
  }
}

// Two switches at once from the same start: whichever runs first, the change of each survives
// (the other's save does not undo it), and the installed slots match the file.
TEST(CloudSwitchRace, ConcurrentSwitchesKeepEveryChangeAndTheSlotsMatchTheFile) {
  FakeCloud cloud(service());
  CloudEnv env;
  using Op = std::function<zo_contracts::Result<CloudStatus>()>;
  const Op sign_in = [&] { return mode::sign_in(env.resources, std::nullopt, kGoodToken); };
  const Op sign_out = [&] { return mode::sign_out(env.resources); };
  const Op to_cloud = [&] { return mode::choose(env.resources, Mode::cloud); };
  const Op to_dev = [&] { return mode::choose(env.resources, Mode::dev); };
  struct Case {
    const char* name;
    CloudSettings start;
    Op first, second;
    // This holds whatever the order, so it names just the fields that both orders agree on.
    // Sign-in sets the mode to cloud and the other call sets dev; the last one decides, so that
    // case checks the token and the id. For dev against cloud no field is certain, and the slot
    // comparison below does the work.
    std::function<bool(const CloudSettings&)> both_kept;
  };
  const CloudSettings signed_in{Mode::dev, cloud.url(), kGoodToken, "u1", "Ann"};
  const CloudSettings signed_out{Mode::dev, cloud.url(), "", "", ""};
  const std::vector<Case> cases = {
      {"sign-out and cloud mode", signed_in, sign_out, to_cloud,
       [](const CloudSettings& s) { return s.mode == Mode::cloud && s.token.empty(); }},
      {"sign-in and local mode", signed_out, sign_in, to_dev,
       [](const CloudSettings& s) { return s.token == kGoodToken && s.user_id == "u1"; }},
      {"local and cloud mode", signed_in, to_dev, to_cloud, [](const CloudSettings&) { return true; }},
  };
  // 150 rounds over three cases give 50 tries for each pair, since a lost update depends on how
  // the threads happen to interleave.
  for (int round = 0; round < 150; ++round) {
    const Case& c = cases[round % cases.size()];
    SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
    // File and slots are both set back, because the round before may have ended in either mode.
    ASSERT_TRUE(mode::save_settings(c.start));
    mode::apply(env.resources, c.start);
    // Both threads count down and wait for each other, so neither operation gets a head start from
    // the time it takes to create the second thread.
    std::latch go(2);
    auto run = [&go](const Op& op) {
      go.arrive_and_wait();
      EXPECT_TRUE(op());
    };
    std::thread a(run, c.first), b(run, c.second);
    a.join();
    b.join();
    const CloudSettings saved = mode::load_settings();
    // The file is read after both joins, so this is the final state. An assertion stops at the
    // first bad round and prints the file that it left.
    ASSERT_TRUE(c.both_kept(saved)) << env.text();
    ASSERT_EQ(slots_cloud(), saved.mode == Mode::cloud) << env.text();
    ASSERT_EQ(params_local(env.resources), saved.mode == Mode::dev);
  }
}

// The first call to `target` held by the service until the test lets it go (or a minute passes).
struct HeldFirstCall {
  std::string target;
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by mutex. The counter below is atomic instead, because the test polls it without the
  // lock.
  bool open = false;
  std::atomic<int> calls{0};
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  // The closure keeps a pointer to this object, so it has to outlive the service. The tests
  // declare it before their FakeCloud, which is therefore destroyed first.
  FakeCloud::Handler handler() {
    return zo_test::with_bearer(kGoodToken, [this](const CloudRequest& r) {
      // The counter goes up only when the target matches, and the old value is compared: the first
      // call sees 0 and waits, later ones pass straight through.
      if (r.target == target && calls++ == 0) {
        std::unique_lock lock(mutex);
        // The predicate covers a release that came before the wait began and a wake-up without
        // cause. The limit of 60 seconds lets a failed test end.
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
      }
      if (r.target == "/v1/me") return CloudReply::json(*zo_contracts::json::parse_value(R"({"user_id":"u1","name":"Ann"})"));
      if (r.target == "/v1/ops") return CloudReply::json(Value::object());
      return CloudReply::error(404, "not_found", "no such route");
    });
  }
};

// The other waits of a call on another's call to the service keep to the bounds of a wait for a
// sync: the settings turn that a sign-in holds while it asks the service, and the fetch of the
// analysis parameters in flight. One past the count is answered at once, one past the time when it
// passes, one whose client has gone as it goes; the others go on once the held call ends.
TEST(CloudWaits, AWaitOnAHeldCallEndsAtItsBoundsAndWhenItsClientHasGone) {
  using zo_workflows::cloud::client::ScopedWaitBounds;
  using zo_workflows::cloud::client::WaitBounds;
  using namespace std::chrono_literals;
  struct Kind {
    std::string name;
    std::string target;  // held
    std::string busy;    // the message past a bound
  };
  const Kind kinds[] = {
      {"the settings turn", "/v1/me", "云端设置正在更改，请稍后再试"},
      {"the analysis parameters", "/v1/ops", "云端服务正忙，请稍后再试"},
  };
  struct Case {
    std::string name;
    WaitBounds bounds;
    std::size_t waiters;
    bool gone;
    std::string code;
  };
  // Bounds are a time and a count of waiters. With {10min, 1} and two waiters, one may wait and
  // the other is turned away. In the cases that do not test time it is 10 minutes, far beyond the
  // 20 seconds the test watches, so time cannot be what ended the wait.
  const Case cases[] = {
      {"one more than the count", {10min, 1}, 2, false, "cloud_unavailable"},
      {"past the time", {200ms, 16}, 1, false, "cloud_unavailable"},
      {"its client gone", {10min, 16}, 1, true, "cancelled"},
  };
  for (const auto& kind : kinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(kind.name + ": " + c.name);
      CloudEnv env;
      HeldFirstCall held;
      held.target = kind.target;
      FakeCloud cloud(held.handler());
      const ScopedWaitBounds bounds(c.bounds);
      // One object shared by the holder and the waiters, so that they meet on the same fetch in
      // flight.
      const zo_workflows::cloud::client::CloudParams params(
          zo_workflows::cloud::client::CloudClient::make(cloud.url(), kGoodToken));
      // The call that holds, and the one each waiter makes: its error, if any.
      const auto call = [&]() -> std::optional<zo_contracts::ToolError> {
        if (kind.target == "/v1/me") {
          auto r = mode::sign_in(env.resources, cloud.url(), kGoodToken);
          return r ? std::nullopt : std::optional(r.error());
        }
        auto r = params.analysis();
        return r ? std::nullopt : std::optional(r.error());
      };
      auto first = std::async(std::launch::async, call);
      // The waiters may start only once the first call is known to be at the service. Otherwise
      // one of them could become the holder.
      ASSERT_TRUE(zo_test::eventually([&] { return held.calls.load() >= 1; }, 30));
      struct Waiter {
        // The flag is shared between the test, which sets it, and the waiter's thread, which
        // carries it as the state of its caller.
        std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
        std::future<std::optional<zo_contracts::ToolError>> result;
      };
      std::vector<Waiter> waiters(c.waiters);
      for (auto& w : waiters)
        w.result = std::async(std::launch::async, [&call, gone = w.gone] {
          const zo_basics::ScopedCaller caller(gone);
          return call();
        });
      if (c.gone)
        for (auto& w : waiters) w.gone->store(true);
      const auto ready = [](const Waiter& w) { return w.result.wait_for(0s) == std::future_status::ready; };
      const bool ended = zo_test::eventually([&] { return std::ranges::any_of(waiters, ready); }, 20);
      // Counted before the release, because afterwards the waiters that stayed would finish too
      // and could not be told from the one that was turned away.
      const auto early = std::ranges::count_if(waiters, ready);
      const int calls_while_held = held.calls.load();
      // The release comes before the results are fetched, since get on the held call would
      // otherwise block until the 60 seconds ran out.
      held.release();
      const auto first_error = first.get();
      // The text after << is evaluated on failure alone, so the empty optional is not dereferenced
      // when the call went well.
      EXPECT_FALSE(first_error) << first_error->debug();
      EXPECT_TRUE(ended);
      EXPECT_EQ(early, 1);
      // Still 1 while held: the waiters waited for the call in flight and sent none of their own.
      EXPECT_EQ(calls_while_held, 1);
      std::size_t refused = 0;
      for (auto& w : waiters) {
        const auto error = w.result.get();
        if (!error) continue;
        ++refused;
        EXPECT_EQ(error->code, c.code) << error->debug();
        if (c.code == "cloud_unavailable") {
          EXPECT_EQ(error->message, kind.busy);
        }
      }
      // With two waiters this also says that the one within the count ended without an error after
      // the release.
      EXPECT_EQ(refused, 1u);
      // Nothing is left waiting: the next call goes at once.
      EXPECT_FALSE(call());
    }
  }
}

// A sign-out while a sign-in waits for a slow "/v1/me" does not wait for that call: the sign-in
// ends, refused as a retired client's call, and the sign-out stands.
TEST(CloudSignOut, DoesNotWaitForASignInsSlowCall) {
  CloudEnv env;
  HeldFirstCall held;
  held.target = "/v1/me";
  std::atomic<bool> answered{false};
  // The flag is set after the held handler returns, so it tells whether the service had finished
  // with "/v1/me" and not merely whether it was asked.
  FakeCloud cloud([&, next = held.handler()](const CloudRequest& r) {
    CloudReply reply = next(r);
    if (r.target == "/v1/me") answered = true;
    return reply;
  });
  env.settings(R"({"mode":"dev","url":")" + cloud.url() + R"(","token":"","user_id":"","user_name":""})");
  auto signing_in = std::async(std::launch::async, [&] { return mode::sign_in(env.resources, std::nullopt, kGoodToken); });
  // Makes sure the sign-in is already waiting for the service. A sign-out before that point would
  // test nothing.
  ASSERT_TRUE(zo_test::eventually([&] { return held.calls.load() >= 1; }, 30));
  const auto out = mode::sign_out(env.resources);
  // Read before the release, which would let the reply through. A sign-out that waited for the
  // call would return after the 60-second limit with the flag set, so the test would fail and not
  // hang.
  const bool answered_before = answered.load();
  held.release();
  const auto in = signing_in.get();
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_FALSE(answered_before);
  EXPECT_FALSE(out->signed_in);
  // The service does answer with a valid user in the end, yet the sign-in may not save it: the
  // later sign-out decides, so no token is in the file and the mode stays dev.
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().message, "云端登录或模式已更改，这个云端连接已停用");
  EXPECT_TRUE(mode::load_settings().token.empty());
  EXPECT_FALSE(slots_cloud());
}

}  // namespace
