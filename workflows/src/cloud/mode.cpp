#include "zo_workflows/cloud/mode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "zo_basics/atomic_write.hpp"
#include "zo_basics/caller.hpp"
#include "zo_basics/clock.hpp"
#include "zo_basics/ids.hpp"
#include "zo_basics/process.hpp"
#include "zo_contracts/cloud/records.hpp"
#include "zo_contracts/layout.hpp"
#include "zo_contracts/text.hpp"
#include "zo_understanding_agent/analysis.hpp"
#include "zo_understanding_agent/describe.hpp"
#include "zo_workflows/backend.hpp"
#include "zo_workflows/cloud/remote_planner.hpp"
#include "zo_workflows/cloud/remote_review.hpp"
#include "zo_workflows/cloud/understanding.hpp"
#include "zo_workflows/review/reviewer.hpp"

namespace zo_workflows::cloud::mode {

namespace fs = std::filesystem;
using namespace zo_contracts;
using client::CloudClient;

namespace {

// Settings and edition files are a few hundred bytes; anything far larger is not one of them.
constexpr std::uintmax_t kMaxFileBytes = 1 << 20;

// One switch at a time, from reading the settings to installing the slots, so the file and the
// slots always end up saying the same. A sign-in asks the service while it has the turn: the
// others wait for it within the bounds of a wait for a sync (WaitBounds), and no longer than their
// client stays.
struct SwitchTurn {
  std::mutex mutex;
  std::condition_variable changed;
  bool taken = false;
  std::size_t waiting = 0;
};

SwitchTurn& switch_turn() {
  static SwitchTurn t;
  return t;
}

ToolError switch_busy(std::string details) {
  return ToolError("cloud_unavailable", "云端设置正在更改，请稍后再试").with_details(std::move(details));
}

// The turn, held until the result is dropped. `bounded`: a caller with a client, else start-up's.
Result<std::shared_ptr<void>> take_switch_turn(bool bounded) {
  SwitchTurn& t = switch_turn();
  const client::WaitBounds bounds = client::wait_bounds();
  std::unique_lock lock(t.mutex);
  if (t.taken && bounded && t.waiting >= bounds.waiters)
    return std::unexpected(switch_busy(fmt::format("{} callers already wait for a change in progress", t.waiting)));
  const auto deadline = std::chrono::steady_clock::now() + bounds.time;
  while (t.taken) {
    const auto now = std::chrono::steady_clock::now();
    if (bounded && zo_basics::caller_gone()) return std::unexpected(ToolError("cancelled", "已停止"));
    if (bounded && now >= deadline)
      return std::unexpected(switch_busy(fmt::format("waited {} ms for a change in progress", bounds.time.count())));
    ++t.waiting;
    t.changed.wait_for(lock, bounded ? std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100), deadline - now)
                                     : std::chrono::steady_clock::duration(std::chrono::milliseconds(100)));
    --t.waiting;
  }
  t.taken = true;
  return std::shared_ptr<void>(nullptr, [](void*) {
    SwitchTurn& turn = switch_turn();
    {
      std::lock_guard relock(turn.mutex);
      turn.taken = false;
    }
    turn.changed.notify_all();
  });
}

ToolError storage_error(std::string message) { return ToolError("credential-storage", std::move(message)); }

// The most bytes the studio keeps of each text of the service's "/v1/me".
constexpr std::size_t kMaxUserTextBytes = 256;

ToolError bad_user(std::string details) {
  return ToolError("cloud_error", "云端服务返回的用户信息无效").with_details(std::move(details));
}

// What the studio keeps of the signed-in user the service names: the id as it is (an id is not a
// text to cut), refused empty, past its bytes or holding a control or reordering character; the name
// without those characters, trimmed, and cut and marked past its bytes.
Result<zo_contracts::cloud::CloudUser> kept_user(zo_contracts::cloud::CloudUser user) {
  if (user.user_id.empty()) return std::unexpected(bad_user("user_id: empty"));
  if (user.user_id.size() > kMaxUserTextBytes)
    return std::unexpected(bad_user(fmt::format("user_id: {} bytes; at most {}", user.user_id.size(), kMaxUserTextBytes)));
  for (char32_t c : text::decode(user.user_id))
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || text::reorders_text(c))
      return std::unexpected(bad_user(fmt::format("user_id: holds the character U+{:04X}", static_cast<std::uint32_t>(c))));
  std::u32string name = text::decode(user.name);
  std::erase_if(name, [](char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || text::reorders_text(c); });
  user.name = text::cut_bytes(text::trim_white_space(text::encode(name)), kMaxUserTextBytes);
  return user;
}

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// A small JSON file read as T, as every resource file is read; none when it is missing, not a
// regular file, too large, unreadable or malformed.
template <class T>
std::optional<T> parsed_record(const std::expected<std::string, zo_basics::ReadFault>& text) {
  if (!text) return std::nullopt;
  auto record = json::parse<T>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}
template <class T>
std::optional<T> read_record(const fs::path& path) {
  return parsed_record<T>(zo_basics::read_resource_bytes(path, kMaxFileBytes));
}


// Every missing folder down to `dir` made owner-only.
std::error_code make_private_folders(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir)
    if (auto failed = make_private_folders(parent)) return failed;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  if (!fs::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

bool cloud_in_use(const Edition& e, const CloudSettings& s) { return e.hosted_only || s.mode == Mode::cloud; }

std::string effective_url(const Edition& e, const CloudSettings& s) { return s.url.empty() ? e.url : s.url; }

// A bearer token is printable ASCII; a control byte could split a header.
bool token_bytes_ok(std::string_view token) {
  for (unsigned char c : token)
    if (c < 32 || c == 127) return false;
  return json::valid_utf8(token);
}

// Every client made from the settings until the next switch, so that the switch retires them: the
// work still holding one (a remote run, an operation, a check under way) ends and no request
// carries their token after it.
struct Made {
  std::mutex mutex;
  std::vector<CloudClient::Retirer> clients;
};
Made& made_clients() {
  static Made m;
  return m;
}
CloudClient made(CloudClient c) {
  Made& m = made_clients();
  std::lock_guard lock(m.mutex);
  std::erase_if(m.clients, [](const CloudClient::Retirer& r) { return r.expired(); });
  m.clients.push_back(c.retirer());
  return c;
}
void retire_clients() {
  Made& m = made_clients();
  std::lock_guard lock(m.mutex);
  for (const auto& r : m.clients) r.retire();
  m.clients.clear();
}

// The clients of the sign-ins asking the service now: a sign-out retires them before it waits for
// the settings turn, so that a slow "/v1/me" never holds it for its whole call (the sign-in then
// fails as a retired client's call does).
Made& asking_clients() {
  static Made m;
  return m;
}
// A sign-in's client among the asking ones (until it has gone).
void asking(const CloudClient& c) {
  Made& m = asking_clients();
  std::lock_guard lock(m.mutex);
  std::erase_if(m.clients, [](const CloudClient::Retirer& r) { return r.expired(); });
  m.clients.push_back(c.retirer());
}
void retire_asking() {
  Made& m = asking_clients();
  std::lock_guard lock(m.mutex);
  for (const auto& r : m.clients) r.retire();
  m.clients.clear();
}

// The five slots filled from the settings or cleared; the caller holds the switch lock.
void install(const fs::path& resources, const CloudSettings& settings) {
  retire_clients();
  Edition e = edition(resources);
  if (!cloud_in_use(e, settings)) {
    backend::use_planner(nullptr);
    backend::use_understanding(nullptr);
    review::use_reviewer(nullptr);
    zo_understanding_agent::describe::use_remote(nullptr);
    zo_understanding_agent::analysis::use_params(nullptr);
    return;
  }
  const std::string url = effective_url(e, settings);
  auto make = [&] { return made(CloudClient::make(url, settings.token)); };
  backend::use_planner(std::make_shared<client::RemotePlanner>(make()));
  backend::use_understanding(std::make_shared<client::CloudStore>(make()));
  review::use_reviewer(std::make_shared<client::RemoteReviewer>(make()));
  zo_understanding_agent::describe::use_remote(std::make_shared<client::CloudUnderstanding>(make()));
  zo_understanding_agent::analysis::use_params(std::make_shared<client::CloudParams>(make()));
}

// load → change → save → apply → status, all under the switch lock. `change` may refuse.
template <class Change>
Result<CloudStatus> switch_settings(const fs::path& resources, Change change) {
  const auto turn = ZO_TRY(take_switch_turn(true));
  CloudSettings settings = load_settings();
  ZO_TRY(change(settings));
  ZO_TRY(save_settings(settings));
  install(resources, settings);
  return status(resources, settings);
}

// One timed step; `run` gives the summary or the error.
template <class Run>
CheckStep step(std::string key, Run run) {
  auto start = std::chrono::steady_clock::now();
  Result<std::string> r = run();
  CheckStep s{.key = std::move(key), .ok = r.has_value(), .message = {}, .code = {}, .elapsed_ms = zo_basics::elapsed_ms(start)};
  if (r) {
    s.message = zo_basics::without_secrets(std::move(*r));
  } else {
    s.message = zo_basics::without_secrets(std::move(r.error().message));
    s.code = std::move(r.error().code);
  }
  return s;
}

}  // namespace

Result<fs::path> config_dir() {
  if (const char* dir = std::getenv("ZORVANE_CONFIG_DIR")) return fs::path(dir);
  const char* home = std::getenv("HOME");
  if (!home || !*home)
    return std::unexpected(storage_error("配置目录无效").with_details("neither ZORVANE_CONFIG_DIR nor HOME is set"));
  return fs::path(home) / ".config" / "zorvane";
}

CloudSettings load_settings() {
  auto dir = config_dir();
  if (!dir) return {};
  return read_record<CloudSettings>(*dir / "cloud.json").value_or(CloudSettings{});
}

Result<void> save_settings(const CloudSettings& settings) {
  const fs::path target = ZO_TRY(config_dir()) / "cloud.json";
  const fs::path parent = target.parent_path();
  if (parent.empty()) return std::unexpected(storage_error("配置目录无效"));
  if (auto failed = make_private_folders(parent))
    return std::unexpected(storage_error("无法创建配置目录").with_details(io_error_text(failed)));

  // The writer fails only on text that is not UTF-8; its message could quote the token.
  auto text = to_json_pretty(settings);
  if (!text)
    return std::unexpected(storage_error("无法保存云端登录信息").with_details("the settings are not valid UTF-8"));

  // What is saved is what load_settings reads back, or nothing is saved.
  if (text->size() > kMaxFileBytes)
    return std::unexpected(storage_error("无法保存云端登录信息")
                               .with_details(fmt::format("the settings take {} bytes; at most {} are read back",
                                                         text->size(), kMaxFileBytes)));

  auto refused = [](std::string details) { return storage_error("无法保存云端登录信息").with_details(std::move(details)); };
  const zo_basics::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(refused(io_error_text(last_error())));
  // Owner-only, and renamed only once the file written reads back as the settings.
  const zo_basics::AtomicEntry entry{
      .temporary = ".cloud." + zo_basics::new_id() + ".tmp",
      .mode = 0600,
      .sync = zo_basics::Sync::full,
      .check = [&](int at, const char* temporary) {
        return parsed_record<CloudSettings>(zo_basics::read_regular_at(at, temporary, kMaxFileBytes,
                                                                       zo_basics::Links::follow)) == settings;
      }};
  auto written = zo_basics::write_atomic_at(dir.get(), target.filename().c_str(), *text, entry);
  if (written) return {};
  using Step = zo_basics::AtomicFault::Step;
  switch (written.error().step) {
    case Step::check:
      return std::unexpected(refused("the file written does not read back as the settings"));
    case Step::folder:
      return std::unexpected(refused(zo_basics::file_error_details(parent, written.error().error)));
    case Step::write:
      break;
  }
  return std::unexpected(refused(io_error_text(written.error().error)));
}

Edition edition(const fs::path& resources) {
  return read_record<Edition>(layout::resources_or(resources) / "config" / "cloud.json").value_or(Edition{});
}

std::optional<CloudClient> client(const fs::path& resources, const CloudSettings& settings) {
  Edition e = edition(resources);
  if (!cloud_in_use(e, settings)) return std::nullopt;
  return made(CloudClient::make(effective_url(e, settings), settings.token));
}

CloudStatus status(const fs::path& resources, const CloudSettings& settings) {
  Edition e = edition(resources);
  return CloudStatus{.mode = e.hosted_only ? Mode::cloud : settings.mode,
                     .hosted_only = e.hosted_only,
                     .url = zo_basics::without_secrets(effective_url(e, settings)),
                     .signed_in = !settings.token.empty(),
                     .user_id = settings.user_id,
                     .user_name = settings.user_name};
}

void apply(const fs::path& resources, const CloudSettings& settings) {
  const auto turn = take_switch_turn(false);
  install(resources, settings);
}

Result<std::vector<CheckStep>> check(const fs::path& resources) {
  CloudSettings settings = load_settings();
  auto c = client(resources, settings);
  if (!c) return std::unexpected(ToolError("invalid_request", "全部在本机时不连接云端服务"));
  const std::string url = effective_url(edition(resources), settings);

  std::vector<CheckStep> steps;
  steps.push_back(step("service", [&]() -> Result<std::string> {
    ZO_TRY(c->reachable());
    return url;
  }));
  if (!steps.back().ok) return steps;

  steps.push_back(step("sign_in", [&]() -> Result<std::string> {
    if (c->token().empty()) return std::unexpected(ToolError("unauthorized", "还没有登录"));
    auto told = ZO_TRY(client::get_json<zo_contracts::cloud::CloudUser>(*c, "/v1/me"));
    auto user = ZO_TRY(kept_user(std::move(told)));
    if (user.name.empty()) return user.user_id;
    return fmt::format("{}（{}）", user.name, user.user_id);
  }));
  if (!steps.back().ok) return steps;

  steps.push_back(step("model", [&]() -> Result<std::string> {
    auto m = ZO_TRY(client::post_json<zo_contracts::cloud::ModelCheck>(*c, "/v1/check", json::Value::object()));
    return fmt::format("{} / {} · 输入 {} · 输出 {} tokens", m.provider, m.model, m.input_tokens, m.output_tokens);
  }));
  return steps;
}

Result<CloudStatus> choose(const fs::path& resources, Mode mode) {
  if (mode == Mode::dev && edition(resources).hosted_only)
    return std::unexpected(ToolError("invalid_request", "这个版本只能使用云端服务"));
  return switch_settings(resources, [mode](CloudSettings& s) -> Result<void> {
    s.mode = mode;
    return {};
  });
}

Result<CloudStatus> sign_in(const fs::path& resources, std::optional<std::string_view> url, std::string_view token) {
  const std::string_view trimmed = text::trim_white_space(token);
  if (trimmed.empty()) return std::unexpected(ToolError("invalid_request", "请填写登录令牌"));
  // Refused before anything is read or sent; the token itself never goes into an error.
  if (!token_bytes_ok(trimmed)) return std::unexpected(ToolError("invalid_token", "登录令牌无效"));
  if (trimmed.size() > client::kMaxTokenBytes)
    return std::unexpected(
        ToolError("invalid_token", "登录令牌无效")
            .with_details(fmt::format("the token is {} bytes; at most {}", trimmed.size(), client::kMaxTokenBytes)));

  return switch_settings(resources, [&](CloudSettings& s) -> Result<void> {
    if (url && !text::is_blank(*url)) {
      std::string_view u = text::trim_white_space(*url);
      while (!u.empty() && u.back() == '/') u.remove_suffix(1);
      s.url = std::string(u);
    }
    const std::string base = effective_url(edition(resources), s);
    if (base.empty()) return std::unexpected(ToolError("invalid_request", "请填写云端服务地址"));
    ZO_TRY(client::check_address(base));

    auto c = CloudClient::make(base, std::string(trimmed));
    asking(c);
    auto user = client::get_json<zo_contracts::cloud::CloudUser>(c, "/v1/me");
    if (!user) {
      if (user.error().code == "unauthorized") return std::unexpected(ToolError("invalid_token", "登录令牌无效"));
      return std::unexpected(std::move(user.error()));
    }
    user = kept_user(std::move(*user));
    if (!user) return std::unexpected(std::move(user.error()));
    s.mode = Mode::cloud;
    s.token = std::string(trimmed);
    s.user_id = std::move(user->user_id);
    s.user_name = std::move(user->name);
    return {};
  });
}

Result<CloudStatus> sign_out(const fs::path& resources) {
  retire_asking();
  return switch_settings(resources, [](CloudSettings& s) -> Result<void> {
    s.token.clear();
    s.user_id.clear();
    s.user_name.clear();
    return {};
  });
}

}  // namespace zo_workflows::cloud::mode
