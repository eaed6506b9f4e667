#pragma once
// The API as a client sees it: a `zo-studio` process on a temporary data root with a test token,
// and a small HTTP/1.1 client over a loopback socket.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "zo_contracts/json/record.hpp"
#include "zo_studio/http.hpp"

extern char** environ;

namespace zo_test {

// A JSON value as compact text, for failure messages and exact comparisons.
inline std::string text_of(const zo_contracts::json::Value& v) {
  return zo_contracts::json::write_value(v).value_or("");
}

// `timeline` with one clip, "c1": the asset `asset_id` from its start to `out_us`, at the timeline's
// start; a photo's clip shown for `image_duration_us`.
inline zo_contracts::json::Value with_one_clip(zo_contracts::json::Value timeline, zo_contracts::json::Value asset_id,
                                               std::int64_t out_us,
                                               std::optional<std::int64_t> image_duration_us = std::nullopt) {
  using zo_contracts::json::Value;
  Value clip = Value::object();
  clip.set("id", Value("c1"));
  clip.set("asset_id", std::move(asset_id));
  clip.set("source_in_us", Value(0));
  clip.set("source_out_us", Value(out_us));
  clip.set("timeline_start_us", Value(0));
  clip.set("image_duration_us", image_duration_us ? Value(*image_duration_us) : Value());
  Value clips = Value::array();
  clips.push(clip);
  timeline.set("clips", clips);
  return timeline;
}

// `timeline` with the small output the export tests render: 160x90 at 10 frames a second.
inline zo_contracts::json::Value with_small_output(zo_contracts::json::Value timeline) {
  using zo_contracts::json::Value;
  Value output = timeline["output"];
  output.set("width", Value(160));
  output.set("height", Value(90));
  output.set("frame_rate", *zo_contracts::json::parse_value(R"({"num":10,"den":1})"));
  timeline.set("output", output);
  return timeline;
}

inline constexpr const char* kToken = "test-token-0123456789";

struct HttpAnswer {
  unsigned status = 0;
  std::vector<zo_studio::Header> headers;
  std::string body;

  const std::string* header(std::string_view name) const {
    for (const auto& h : headers)
      if (zo_studio::iequals(h.name, name)) return &h.value;
    return nullptr;
  }
  std::string header_or(std::string_view name) const {
    const std::string* h = header(name);
    return h ? *h : std::string();
  }
  zo_contracts::json::Value json() const {
    auto v = zo_contracts::json::parse_value(body);
    EXPECT_TRUE(v) << body;
    return v ? std::move(*v) : zo_contracts::json::Value();
  }
  // The error code of an ApiError body ("" when the body is not one).
  std::string code() const {
    auto v = zo_contracts::json::parse_value(body);
    if (!v || !v->is_object() || !v->find("code") || !v->find("code")->is_string()) return "";
    return std::string(v->find("code")->as_string());
  }
  std::string details() const {
    auto v = zo_contracts::json::parse_value(body);
    if (!v || !v->is_object() || !v->find("details") || !v->find("details")->is_string()) return "";
    return std::string(v->find("details")->as_string());
  }
};

// Parses one response read to the end of the connection.
inline HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer a;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  std::string_view head(raw.data(), end);
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  auto sp = status_line.find(' ');
  if (sp != std::string_view::npos)
    a.status = static_cast<unsigned>(std::stoul(std::string(status_line.substr(sp + 1, 3))));
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    a.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  a.body = raw.substr(end + 4);
  return a;
}

// A launcher (Studio::launcher) that runs the server on the first `n` processors this process may
// run on, so that its I/O threads, one per processor it may use, are that many whatever the
// machine; `count` says how many it got (fewer on a smaller machine).
inline std::vector<std::string> on_processors(unsigned n, unsigned& count) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  std::string list;
  count = 0;
  if (::sched_getaffinity(0, sizeof mine, &mine) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE && count < n; ++cpu) {
      if (!CPU_ISSET(cpu, &mine)) continue;
      list += (list.empty() ? "" : ",") + std::to_string(cpu);
      ++count;
    }
  }
  if (count == 0) {
    ADD_FAILURE() << "no processor to run the server on";
    return {};
  }
  return {"/usr/bin/taskset", "-c", list};
}

struct Studio {
  TempDir dir;  // the data root; its out/err/ready files lie beside "data/"
  pid_t pid = -1;
  std::uint16_t port = 0;
  // The command the server is started through, its path first (none: the server itself).
  std::vector<std::string> launcher;
  // The server runs under this limit of every file's size, with SIGXFSZ at its default.
  std::optional<std::uint64_t> file_size_limit;
  // The server runs under this limit of open descriptors, soft and hard.
  std::optional<std::uint64_t> descriptor_limit;

  Studio() { write_paths(dir.path); }
  ~Studio() { stop(); }

  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  // Waits up to `seconds` for the server to end: its exit status (128 + the signal when one ended
  // it), or none while it still runs.
  std::optional<int> wait_exit(int seconds) {
    int st = 0;
    if (pid <= 0 || !eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; }, seconds)) return std::nullopt;
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // Starts the server and waits for its ready file.
  void start(std::vector<std::string> env_extra = {}) {
    std::filesystem::remove(dir.path / "ready.json");
    std::vector<std::string> argv = {ZO_STUDIO_EXE,
                                     "--root",
                                     dir.path.string(),
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--ready-file",
                                     (dir.path / "ready.json").string()};
    argv.insert(argv.begin(), launcher.begin(), launcher.end());
    env_extra.insert(env_extra.begin(), std::string("ZORVANE_TOKEN=") + kToken);
    pid = spawn_studio(dir.path, argv, env_extra, {"ZORVANE_REVEAL"}, false, file_size_limit, descriptor_limit);
    ASSERT_GT(pid, 0);
    auto ready = dir.path / "ready.json";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(ready); }, 20)) << read_text(dir.path / "err");
    auto v = zo_contracts::json::parse_value(read_text(ready));
    ASSERT_TRUE(v);
    port = static_cast<std::uint16_t>((*v)["port"].as_u64());
  }

  // One request on its own connection, with the token as a bearer header.
  HttpAnswer request(std::string_view method, std::string_view target, std::optional<std::string> body = std::nullopt,
                     std::string content_type = "application/json", std::string extra_headers = "") const {
    std::string req = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + kToken +
                      "\r\nConnection: close\r\n" + extra_headers;
    if (body) {
      if (!content_type.empty()) req += "Content-Type: " + content_type + "\r\n";
      req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    }
    req += "\r\n";
    if (body) req += *body;

    auto raw = http_exchange(port, req);
    if (!raw) {
      ADD_FAILURE() << "cannot connect";
      return {};
    }
    return parse_answer(*raw);
  }

  HttpAnswer get(std::string_view target, std::string extra_headers = "") const {
    return request("GET", target, std::nullopt, "", std::move(extra_headers));
  }
  HttpAnswer send_json(std::string_view method, std::string_view target, std::string body) const {
    return request(method, target, std::move(body));
  }

  // A new project; its id.
  std::string create_project(std::string_view name) const {
    auto r = send_json("POST", "/api/projects",
                       std::string(R"({"name":")") + std::string(name) +
                           R"(","output":{"width":1920,"height":1080,"frame_rate":{"num":30,"den":1}}})");
    EXPECT_EQ(r.status, 200u) << r.body;
    auto v = r.json();
    return v.is_object() && v.find("id") ? std::string(v["id"].as_string()) : "";
  }

  // Polls a run until it is no longer running; its last record.
  zo_contracts::json::Value wait_run(const std::string& run_id, int seconds = 60) const {
    zo_contracts::json::Value last;
    eventually(
        [&] {
          auto r = get("/api/runs/" + run_id);
          if (r.status != 200) return false;
          last = r.json();
          return last.is_object() && last["status"].as_string() != "running";
        },
        seconds);
    return last;
  }
};

// Starts a run through a POST and checks the first record it answers.
inline std::string started(const zo_test::HttpAnswer& r, const std::string& operation, const std::string& project) {
  EXPECT_EQ(r.status, 200u) << r.body;
  auto v = r.json();
  if (!v.is_object()) return "";
  EXPECT_EQ(v["operation"].as_string(), operation);
  EXPECT_EQ(v["task_id"].as_string(), project);
  EXPECT_EQ(v["status"].as_string(), "running");
  EXPECT_EQ(v["stage"].as_string(), "starting");
  // The first event may restamp updated_ms a millisecond later.
  EXPECT_LE(v["started_ms"].as_u64(), v["updated_ms"].as_u64());
  EXPECT_TRUE(v["steps"].as_array().empty());
  return v["id"].as_string();
}

// Runs ffmpeg quietly (no shell); the test fails when it does.
inline void ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  for (auto& a : args) argv.push_back(std::move(a));
  std::vector<char*> ap;
  for (auto& a : argv) ap.push_back(a.data());
  ap.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, ap.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A folder of footage: two short 160x120 clips, one with sound.
inline std::filesystem::path footage(const TempDir& dir) {
  std::filesystem::path folder = dir.path / "footage";
  std::filesystem::create_directories(folder);
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=0.5", "-f", "lavfi", "-i",
          "sine=frequency=440:duration=0.5", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac", "-shortest",
          (folder / "a.mp4").string()});
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=0.5", "-pix_fmt", "yuv420p", "-c:v", "libx264",
          (folder / "b.mp4").string()});
  return folder;
}

// A stand-in for ffmpeg (given to the server as ZORVANE_FFMPEG) that holds each run of it (or each
// that writes a result) until released: "-version" is answered by the real ffmpeg at once; any other call writes
// "partial" into an output named as a temporary sibling, leaves its pid in "held" and waits for the file "go" before it
// hands over to the real ffmpeg.
struct HeldFfmpeg {
  // Which calls are held: every one, or only those that write a temporary sibling of a result (a
  // proxy's or an export's encode, not the passes before it: the sound's first pass writes its
  // placed sound, a temporary sibling too, in NUT).
  enum class Calls { every, writing_a_result };
  TempDir dir;
  // With `grandchild`, each held call first starts a child of its own (its pid in "grandchild"),
  // which lives on unless something ends it.
  explicit HeldFfmpeg(bool grandchild = false, Calls calls = Calls::every) {
    std::string d = dir.path.string();
    dir.write(
        "ffmpeg",
        "#!/bin/sh\n"
        "case \"$1\" in -version) exec ffmpeg \"$@\";; esac\n"
        "for a; do out=$a; done\n" +
            std::string(calls == Calls::every ? ""
                                              : "case \"$out\" in *.tmp.nut) exec ffmpeg \"$@\";; *.tmp.*) ;; *) exec "
                                                "ffmpeg \"$@\";; esac\n") +
            "case \"$out\" in *.tmp.*) echo partial > \"${out#file:}\";; esac\n" +
            (grandchild ? "sleep 300 >/dev/null 2>&1 & echo $! > " + d + "/grandchild.tmp && mv " + d +
                              "/grandchild.tmp " + d + "/grandchild\n"
                        : std::string()) +
            "echo $$ > " + d + "/held.tmp && mv " + d + "/held.tmp " + d +
            "/held\n"
            "while [ ! -e " +
            d +
            "/go ]; do sleep 0.05; done\n"
            "exec ffmpeg \"$@\"\n",
        true);
  }
  std::string env() const { return "ZORVANE_FFMPEG=" + (dir.path / "ffmpeg").string(); }
  void release() const { dir.write("go", ""); }
  // Holds the calls from now on again.
  void hold() const {
    std::filesystem::remove(dir.path / "go");
    std::filesystem::remove(dir.path / "held");
  }
  // The pid of the grandchild a held call started (-1 when there is none).
  pid_t grandchild() const {
    auto file = dir.path / "grandchild";
    if (!std::filesystem::exists(file)) return -1;
    return static_cast<pid_t>(std::stol(read_text(file)));
  }
  // The pid of a held call once there is one (-1 after `seconds`).
  pid_t held(int seconds = 30) const {
    auto file = dir.path / "held";
    if (!eventually([&] { return std::filesystem::exists(file); }, seconds)) return -1;
    return static_cast<pid_t>(std::stol(read_text(file)));
  }
};

// A server whose ffmpeg is a HeldFfmpeg, let go for now, and a folder of footage outside its data root.
struct HeldStudio {
  TempDir outside;
  std::filesystem::path folder = footage(outside);
  HeldFfmpeg held;
  Studio s;

  // Starts the server and makes the project "trip": its id.
  std::string start_with_project() {
    held.release();
    s.start({held.env()});
    return s.create_project("trip");
  }
};

}  // namespace zo_test
