#pragma once
// A fake provider worker for the tests: a node script in <root>/providers that answers each request
// as the scenario file beside it says for the request's "op", and records every request line (in
// requests.log) and its own environment (in env-<pid>.json).
//
// Scenario: {"<op>": {"steps": [...], "gather": n}}. Steps, in order: {"send": object} writes it as
// one line ("$id" becomes the request's id, "$pid" the worker's pid, "$request" the request), ended
// by "\n" or by the step's "end" (with "pad": n, its "text" is n times "x"; with "zeros": n, its
// "zeros" is an array of n zeros; with "cut": n, its last n characters are left off);
// {"raw": text} and {"hex": bytes} write as given; {"close_stdin": true} closes standard input and
// keeps running; {"stop_reading": true} stops reading standard input (left open) and keeps
// running; {"exit": code} exits; {"signal": name} sends the worker that signal ("SIGKILL"). With
// "gather", requests of the op are held until n have come and then answered in reverse order. With "turns": [steps, …] in place of "steps", a chat
// request is answered by the entry numbered by the assistant messages it already holds; with
// "calls": [steps, …], the n-th request of the op by entry n (none past the end). An op without a
// plan is echoed in a "chat_result". A scenario with "$read": {"bytes": n, "every_ms": t} has the
// worker read its input slowly: at most n bytes every t ms, writing after each read how many bytes
// of an unfinished line it holds into "unfinished" (see `unfinished_line_bytes`); one with
// "$start": [steps] runs those steps before it reads anything.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "zo_contracts/json/record.hpp"
#include "zo_test/files.hpp"
#include "zo_test/temp_dir.hpp"

namespace zo_test {

inline constexpr const char* kFakeWorker = R"js(
import fs from 'node:fs';
import readline from 'node:readline';
import {StringDecoder} from 'node:string_decoder';
const here = new URL('.', import.meta.url).pathname;
const scenario = JSON.parse(fs.readFileSync(here + 'scenario.json', 'utf8'));
fs.writeFileSync(`${here}env-${process.pid}.json`, JSON.stringify({cwd: process.cwd(), env: process.env}));
const fill = (v, req) => {
  if (v === '$id') return req.id;
  if (v === '$pid') return process.pid;
  if (v === '$request') return req;
  if (Array.isArray(v)) return v.map((x) => fill(x, req));
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, fill(x, req)]));
  return v;
};
const slow = scenario.$read;
const rl = slow ? null : readline.createInterface({input: process.stdin});
const run = (steps, req) => {
  for (const s of steps) {
    if (s.send) {
      const event = fill(s.send, req);
      if (s.pad) event.text = 'x'.repeat(s.pad);
      let text = JSON.stringify(event);
      if (s.zeros) text = text.slice(0, -1) + (text.length > 2 ? ',' : '') + '"zeros":[' + '0,'.repeat(s.zeros - 1) + '0]}';
      if (s.cut) text = text.slice(0, -s.cut);
      process.stdout.write(text + (s.end ?? '\n'));
    }
    if (s.raw !== undefined) process.stdout.write(s.raw);
    if (s.stderr !== undefined) process.stderr.write(s.stderr);
    if (s.hex) process.stdout.write(Buffer.from(s.hex, 'hex'));
    if (s.close_stdin) {
      rl?.close();
      process.stdin.destroy();  // node keeps descriptor 0 open even then
      fs.closeSync(0);
      setInterval(() => {}, 1 << 30);
    }
    if (s.stop_reading) {
      rl?.pause();
      process.stdin.pause();
      setInterval(() => {}, 1 << 30);
    }
    if (s.signal) process.kill(process.pid, s.signal);
    if (s.exit !== undefined) process.exit(s.exit);
  }
};
if (scenario.$start) run(scenario.$start, {});
const held = {};
const seen = {};
const onLine = (line) => {
  fs.appendFileSync(here + 'requests.log', line + '\n');
  const req = JSON.parse(line);
  const echo = {steps: [{send: {id: '$id', event: 'chat_result', echo: '$request', pid: '$pid'}}]};
  const plan = scenario[req.op] ?? echo;
  const count = (seen[req.op] = (seen[req.op] ?? 0) + 1);
  const steps = plan.turns
    ? plan.turns[(req.messages ?? []).filter((m) => m.role === 'assistant').length] ?? []
    : plan.calls ? plan.calls[count - 1] ?? [] : plan.steps;
  if (!plan.gather) return run(steps, req);
  (held[req.op] ??= []).push(req);
  if (held[req.op].length < plan.gather) return;
  for (const r of held[req.op].reverse()) run(steps, r);
  held[req.op] = [];
};
if (rl) rl.on('line', onLine);
if (slow) {
  const buf = Buffer.alloc(slow.bytes);
  const decoder = new StringDecoder('utf8');
  let rest = '';
  setInterval(() => {
    let n = 0;
    try {
      n = fs.readSync(0, buf, 0, buf.length, null);
    } catch (e) {
      if (e.code === 'EAGAIN') return;
      process.exit(0);
    }
    if (n === 0) process.exit(0);
    rest += decoder.write(buf.subarray(0, n));
    for (let nl = rest.indexOf('\n'); nl >= 0; nl = rest.indexOf('\n')) {
      onLine(rest.slice(0, nl));
      rest = rest.slice(nl + 1);
    }
    fs.writeFileSync(here + 'unfinished', String(rest.length));
  }, slow.every_ms);
}
)js";

// A data root holding the fake worker and its scenario (JSON text).
struct WorkerRoot {
  zo_test::TempDir dir;
  explicit WorkerRoot(const std::string& scenario = "{}") {
    write_text(dir.path / "providers" / "pi-worker.mjs", kFakeWorker);
    write_text(dir.path / "providers" / "scenario.json", scenario);
  }
  const std::filesystem::path& path() const { return dir.path; }

  // Every request line the worker received so far, in order.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(dir.path / "providers" / "requests.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // What the worker with that pid found at its start: {"cwd": …, "env": {…}}.
  zo_contracts::json::Value start_of(std::uint64_t pid) const {
    auto v = zo_contracts::json::parse_value(read_text(dir.path / "providers" / ("env-" + std::to_string(pid) + ".json")));
    return v ? *v : zo_contracts::json::Value();
  }
};

// The bytes of an unfinished line a slowly reading worker in `providers` holds after its last read:
// above 0 while a line longer than one read is under way.
inline std::size_t unfinished_line_bytes(const std::filesystem::path& providers) {
  const std::string text = read_text(providers / "unfinished");
  return text.empty() ? 0 : std::stoul(text);
}

}  // namespace zo_test
