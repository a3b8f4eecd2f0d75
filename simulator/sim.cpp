// uartlink_sim: a serial module at the far end of a pseudo-terminal.
//
// It opens a pty pair, prints the slave's path on the first line of stdout
// and then behaves like a module on a serial line: bytes that arrive are
// grouped into a frame until the line has been quiet for the frame gap, the
// frame is answered by the first rule whose request matches it (or by the
// default), and the answer goes out paced as the line rate and framing would
// space it, after the turnaround delay. Unsolicited reports, pauses inside a
// burst, garbage and hang-ups (closing the master) are there to exercise a
// reader. Every frame in and out goes to the transcript. With --replay it
// plays the module of a session log instead (replay.h): a recorded command
// gets the answer recorded after it, at its recorded delay from the
// command's first byte, and the rest comes at its time in the log.
//
// Several modules at once: each --rules FILE gives a pty of its own that
// answers by that file's rules (the --rule rules and the other options apply
// to every one), so two modules can sit on two ports of one app. Their paths
// come one a line, in the order of the files; their transcript lines, in one
// transcript, carry the path after the time.
//
// One thread, one poll loop: every master, stdin, a signalfd and a timerfd
// armed at the earliest deadline of all modules (an absolute CLOCK_MONOTONIC
// time, so byte spacing has no timer slack and rounding does not add up over
// a burst).
//
// Exit: 0 on SIGINT/SIGTERM, end of stdin, or once every module has made a
// hang-up it was told to make;
// 2 with one line "uartlink_sim: REASON" on bad options or a bad rules file;
// 1 when the system refuses something at run time.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "args.h"
#include "hex.h"
#include "replay.h"
#include "rules.h"

namespace uartlink_sim {
namespace {

constexpr const char kProgram[] = "uartlink_sim";
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNever = INT64_MAX;
// A frame that never pauses is cut here, so one stream cannot grow without end.
constexpr size_t kMaxFrame = 1u << 20;
// How long a hang-up waits for the far end to read what was sent before it
// (closing the master discards input the slave has not read yet).
constexpr int64_t kDrainLimitNs = 2000 * kNsPerMs;
constexpr int64_t kDrainPollNs = 5 * kNsPerMs;

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void usage_error(const std::string& why) {
  fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
  exit(2);
}

void warning(const std::string& what) { fprintf(stderr, "%s: %s\n", kProgram, what.c_str()); }

[[noreturn]] void system_error(const char* what) {
  fprintf(stderr, "%s: %s: %s\n", kProgram, what, strerror(errno));
  exit(1);
}

// splitmix64: a small generator whose sequence follows from the seed alone.
struct Random {
  uint64_t state;
  uint8_t next_byte() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<uint8_t>((z ^ (z >> 31)) >> 56);
  }
};

// What one module answers: the --rule rules, then those of its rules file;
// --report's report and those of its file.
struct ModuleRules {
  std::vector<Rule> rules;
  std::vector<Report> reports;
};

struct Config {
  std::vector<ModuleRules> modules;  // one a pty, at least one
  enum { kNone, kEcho, kError } default_mode = kNone;
  std::vector<uint8_t> error_frame;
  int64_t rate = 115200;
  Framing framing;
  bool pacing = true;
  int64_t turnaround_ms = 2;
  int64_t frame_gap_ms = 20;
  int64_t hangup_after = 0;  // 0: never
  std::string transcript = "-";
  uint64_t seed = 1;
  bool watch_stdin = true;
  Replay replay;  // empty unless --replay
};

Config parse_options(int argc, char** argv) {
  Config c;
  std::string default_mode = "none", framing = "8N1", report;
  std::vector<std::string> rule_texts, rules_files;
  std::string replay_file;
  bool no_pacing = false, no_stdin = false, help = false;
  int64_t every = 0, count = -1, report_after = 0, seed = 1, replay_window = 1000;
  uartlink_tools::ArgParser p(kProgram, "");
  p.repeated("rules", "FILE", &rules_files,
             "rules, one a line; '#' starts a comment; each file given serves a pty of its own");
  p.repeated("rule", "'REQ => RESP'", &rule_texts, "one rule; may repeat; tried before the file's");
  p.value("replay", "FILE", &replay_file,
          "a session log: each recorded command gets its recorded answer, tried before the rules");
  p.integer("replay-window", "MS", 1, 86400000, &replay_window,
            "an rx burst that starts later than MS after the one before is not part of the answer (1000)");
  p.value("default", "MODE", &default_mode, "unmatched frame: none | echo | error:HEX");
  p.integer("rate", "N", 50, 16000000, &c.rate, "line rate for pacing, bits/s (115200)");
  p.value("framing", "DPS", &framing, "data bits, parity (N O E M S), stop bits (8N1)");
  p.flag("no-pacing", &no_pacing, "send each part of a response in one write");
  p.integer("turnaround", "MS", 0, 600000, &c.turnaround_ms,
            "from the end of a received frame to the answer (2)");
  p.integer("frame-gap", "MS", 1, 600000, &c.frame_gap_ms, "silence that ends a received frame (20)");
  p.value("report", "HEX", &report, "an unsolicited burst (a response, as in a rule) ...");
  p.integer("every", "MS", 1, 86400000, &every, "... sent every MS milliseconds");
  p.integer("count", "N", 1, INT32_MAX, &count, "... N times (default: until stopped)");
  p.integer("report-after", "N", 0, INT32_MAX, &report_after,
            "... starting once N frames have been answered (0: at once)");
  p.integer("hangup-after", "N", 1, INT32_MAX, &c.hangup_after,
            "close the master end after answering N frames");
  p.value("transcript", "DEST", &c.transcript, "'-' for stderr (default), 'none', or a file");
  p.integer("seed", "N", 0, INT64_MAX, &seed, "seed for garbage bytes (1)");
  p.flag("no-stdin", &no_stdin, "do not stop at the end of stdin (for a background job)");
  p.flag("help", &help, "this text");
  if (!p.parse(argc, argv, 1, nullptr)) usage_error(p.error());
  if (help) {
    fputs(p.help().c_str(), stdout);
    exit(0);
  }
  std::string why;
  std::vector<Rule> given;  // --rule, tried first on every module
  for (size_t i = 0; i < rule_texts.size(); ++i) {
    Rule r;
    if (!parse_rule(rule_texts[i], &r, &why)) {
      usage_error("--rule '" + rule_texts[i] + "': " + why);
    }
    r.where = "--rule " + std::to_string(i + 1);
    given.push_back(r);
  }
  if (p.seen("replay")) {
    if (!load_replay_file(replay_file, replay_window * 1000, &c.replay, &why)) usage_error("--replay " + why);
  } else if (p.seen("replay-window")) {
    usage_error("--replay-window goes with --replay");
  }
  std::vector<bool> empty_file;
  if (rules_files.empty()) {
    c.modules.push_back(ModuleRules{given, {}});
    empty_file.push_back(false);
  }
  for (const std::string& file : rules_files) {
    ModuleRules m{given, {}};
    if (!load_rules_file(file, &m.rules, &m.reports, &why)) usage_error(why);
    empty_file.push_back(m.rules.size() == given.size() && m.reports.empty());
    c.modules.push_back(std::move(m));
  }
  if (default_mode == "none") {
    c.default_mode = Config::kNone;
  } else if (default_mode == "echo") {
    c.default_mode = Config::kEcho;
  } else if (default_mode.compare(0, 6, "error:") == 0) {
    c.default_mode = Config::kError;
    if (!uartlink_tools::parse_hex(default_mode.c_str() + 6, &c.error_frame, &why)) {
      usage_error("--default " + default_mode + ": " + why);
    }
  } else {
    usage_error("--default '" + default_mode + "': give none, echo or error:HEX");
  }
  if (!parse_framing(framing, &c.framing, &why)) usage_error("--framing: " + why);
  if (!report.empty() || p.seen("report")) {
    if (!p.seen("every")) usage_error("--report needs --every MS");
    Report r;
    if (!parse_response(report, &r.response, &why)) usage_error("--report: " + why);
    if (r.response.steps.empty()) usage_error("--report: an empty report sends nothing");
    r.every_ms = every;
    r.count = count;
    r.after_frames = report_after;
    for (ModuleRules& m : c.modules) m.reports.push_back(r);
  } else if (p.seen("every") || p.seen("count") || p.seen("report-after")) {
    usage_error("--every, --count and --report-after go with --report");
  }
  // Warnings: the simulator still runs, as it was told. The --rule rules
  // shadowing one another are said once, not once a module.
  for (size_t i = 0; i < c.modules.size(); ++i) {
    if (empty_file[i]) {
      warning(rules_files[i] + ": warning: no rules and no reports in the file: every frame gets the default answer (" +
              default_mode + ")");
    }
    for (const std::string& w : shadowed_rule_warnings(c.modules[i].rules)) {
      if (i == 0 || w.compare(0, 7, "--rule ") != 0) warning(w);
    }
  }
  c.pacing = !no_pacing;
  c.seed = static_cast<uint64_t>(seed);
  c.watch_stdin = !no_stdin;
  return c;
}

// A burst ready to send: the steps of a response with the garbage drawn.
struct Burst {
  std::vector<Step> steps;
  int64_t not_before;  // earliest time of the first byte
  int64_t frame;       // the received frame it answers; 0 for a report
};

// One module on one pty: what it received, what it sends, its reports, its
// hang-up. The process's loop polls its master and calls it at its deadlines.
class Module {
 public:
  Module(const Config& c, const ModuleRules& m) : cfg_(c), mod_(m), random_{c.seed} {
    byte_bits_ = cfg_.framing.bits_per_byte();
    for (size_t i = 0; i < cfg_.replay.exchanges.size(); ++i) {
      recorded_[cfg_.replay.exchanges[i].command].exchanges.push_back(i);
    }
    // A command that starts another one cannot be taken before the frame gap.
    for (auto it = recorded_.begin(); it != recorded_.end(); ++it) {
      auto next = std::next(it);
      it->second.starts_another = next != recorded_.end() && next->first.size() > it->first.size() &&
                                  std::equal(it->first.begin(), it->first.end(), next->first.begin());
    }
  }

  // Opens the pty pair; false (errno set) when the system refuses.
  bool open_pty();
  // Starts the clocks of the reports and the replay from start.
  void start(int64_t start, FILE* transcript, const std::string& label);
  const std::string& path() const { return path_; }
  // The master's events to wait for; -1 once it is closed.
  struct pollfd poll_entry() const;
  int64_t next_deadline() const;
  // After a poll: the master's events and the time. True once the module has
  // hung up as it was told and is done.
  bool step(short revents, int64_t now);
  bool hung_up() const { return hung_up_; }
  void close_all();

 private:
  // Time of the n-th byte (1-based) after base: n byte times, computed from
  // base each time so that rounding does not accumulate.
  int64_t byte_time(int64_t base, int64_t n) const {
    return base + n * byte_bits_ * 1000000000 / cfg_.rate;
  }
  void log_frame(int64_t t, const char* dir, const uint8_t* p, size_t n);
  void log_event(int64_t t, const char* what);
  void on_master_readable(int64_t now);
  void end_frame(int64_t now);
  void queue_response(const Response& r, int64_t not_before, int64_t frame);
  void on_reports(int64_t now);

  // Replay: a recorded command, each of its exchanges in the log's order.
  struct Recorded {
    std::vector<size_t> exchanges;
    size_t next = 0;  // the one the next arrival plays; wraps around
    bool starts_another = false;
  };
  // Cuts data into recorded commands, the longest first at each place; false
  // when something is left that is none.
  bool split_recorded(const std::vector<uint8_t>& data, std::vector<std::pair<Recorded*, size_t>>* pieces);
  void play_recorded(Recorded* r, int64_t base, int64_t frame, int64_t now);
  void on_replay(int64_t now);
  // Sends what is due; returns false when the master is full and POLLOUT is needed.
  bool pump(int64_t now);
  void finish_burst(int64_t now);
  void start_hangup(int64_t now);

  const Config& cfg_;
  const ModuleRules& mod_;
  Random random_;
  int64_t byte_bits_;
  int64_t start_ = 0;
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  FILE* transcript_ = nullptr;  // shared by the modules; not closed here
  std::string label_;           // " /dev/pts/N" when there are several modules, else empty

  // Receiving.
  std::vector<uint8_t> rx_;
  int64_t rx_first_ = 0;
  int64_t rx_last_ = 0;
  int64_t frames_ = 0;    // frames received, answered or not
  int64_t answered_ = 0;  // frames whose answer sent at least one byte (what reports wait for)

  // Sending: bursts in order; the front one is in progress once started.
  std::deque<Burst> out_;
  bool started_ = false;
  size_t step_ = 0;       // step of the front burst
  size_t offset_ = 0;     // bytes of that step written
  int64_t step_base_ = 0;  // time the step's schedule counts from
  bool blocked_ = false;   // the master refused a write: wait for POLLOUT

  std::map<std::vector<uint8_t>, Recorded> recorded_;
  // Replayed bursts not yet due, by due time: the bytes and the frame answered
  // (0 for an unsolicited burst, and for all parts of an answer but its last).
  std::multimap<int64_t, std::pair<const std::vector<uint8_t>*, int64_t>> replay_due_;

  // Reports: next time of each (kNever while not started), and how many left.
  std::vector<int64_t> report_next_;
  std::vector<int64_t> report_left_;

  // Hang-up in progress: waiting for the far end to read what it was sent.
  bool draining_ = false;
  int64_t drain_until_ = 0;
  int64_t drain_next_ = 0;
  int drain_quiet_ = 0;
  bool hung_up_ = false;
};

void Module::log_frame(int64_t t, const char* dir, const uint8_t* p, size_t n) {
  if (transcript_ == nullptr) return;
  const int64_t us = (t - start_) / 1000;
  fprintf(transcript_, "%lld.%06lld%s %s %zu %s\n", static_cast<long long>(us / 1000000),
          static_cast<long long>(us % 1000000), label_.c_str(), dir, n,
          uartlink_tools::format_hex(p, n).c_str());
  fflush(transcript_);
}

void Module::log_event(int64_t t, const char* what) {
  if (transcript_ == nullptr) return;
  const int64_t us = (t - start_) / 1000;
  fprintf(transcript_, "%lld.%06lld%s %s\n", static_cast<long long>(us / 1000000),
          static_cast<long long>(us % 1000000), label_.c_str(), what);
  fflush(transcript_);
}

void Module::on_master_readable(int64_t now) {
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return;  // EAGAIN: all read; EIO: no slave open (we hold one)
    if (rx_.empty()) rx_first_ = now;
    rx_.insert(rx_.end(), buf, buf + n);
    rx_last_ = now;
    if (rx_.size() >= kMaxFrame) {
      end_frame(now);
      continue;
    }
    // A recorded command is answered as soon as it is whole, when no longer
    // recorded command could still grow out of it: its recorded delay counts
    // from its first byte, and the frame gap would add to it.
    std::vector<std::pair<Recorded*, size_t>> pieces;
    if (!recorded_.empty() && split_recorded(rx_, &pieces) && !pieces.back().first->starts_another) {
      end_frame(now);
    }
  }
}

bool Module::split_recorded(const std::vector<uint8_t>& data,
                               std::vector<std::pair<Recorded*, size_t>>* pieces) {
  pieces->clear();
  size_t pos = 0;
  while (pos < data.size()) {
    Recorded* best = nullptr;
    size_t best_len = 0;
    for (auto& [command, r] : recorded_) {
      if (command.size() > best_len && command.size() <= data.size() - pos &&
          std::equal(command.begin(), command.end(), data.begin() + static_cast<std::ptrdiff_t>(pos))) {
        best = &r;
        best_len = command.size();
      }
    }
    if (best == nullptr) return false;
    pieces->emplace_back(best, best_len);
    pos += best_len;
  }
  return !pieces->empty();
}

void Module::play_recorded(Recorded* r, int64_t base, int64_t frame, int64_t now) {
  const ReplayExchange& x = cfg_.replay.exchanges[r->exchanges[r->next]];
  r->next = (r->next + 1) % r->exchanges.size();
  if (x.answer.empty()) {
    // Recorded without an answer: none now either, counted like one.
    queue_response(Response{}, now, frame);
    return;
  }
  for (size_t i = 0; i < x.answer.size(); ++i) {
    replay_due_.emplace(base + x.answer[i].at_us * 1000,
                        std::make_pair(&x.answer[i].bytes, i + 1 == x.answer.size() ? frame : 0));
  }
}

void Module::on_replay(int64_t now) {
  while (!replay_due_.empty() && replay_due_.begin()->first <= now) {
    const auto it = replay_due_.begin();
    Response r;
    r.steps.push_back(Step{Step::kBytes, *it->second.first, 0, 0});
    queue_response(r, it->first, it->second.second);
    replay_due_.erase(it);
  }
}

void Module::end_frame(int64_t now) {
  if (rx_.empty()) return;
  std::vector<std::pair<Recorded*, size_t>> pieces;
  if (!recorded_.empty() && split_recorded(rx_, &pieces)) {
    // One recorded command, or several that came too close to part.
    size_t pos = 0;
    for (const auto& [r, len] : pieces) {
      log_frame(rx_first_, "rx", rx_.data() + pos, len);
      play_recorded(r, rx_first_, ++frames_, now);
      pos += len;
    }
    rx_.clear();
    return;
  }
  log_frame(rx_first_, "rx", rx_.data(), rx_.size());
  const int64_t frame = ++frames_;
  const int64_t at = now + cfg_.turnaround_ms * kNsPerMs;
  const Rule* hit = nullptr;
  for (const Rule& r : mod_.rules) {
    if (uartlink_tools::pattern_matches(r.request, rx_.data(), rx_.size())) {
      hit = &r;
      break;
    }
  }
  Response answer;
  if (hit != nullptr) {
    answer = hit->response;
  } else if (cfg_.default_mode == Config::kEcho) {
    answer.steps.push_back(Step{Step::kBytes, rx_, 0, 0});
  } else if (cfg_.default_mode == Config::kError) {
    answer.steps.push_back(Step{Step::kBytes, cfg_.error_frame, 0, 0});
  }
  rx_.clear();
  // An empty answer still goes through the queue, so that --hangup-after and
  // reports that wait for it count it in order.
  queue_response(answer, at, frame);
}

void Module::queue_response(const Response& r, int64_t not_before, int64_t frame) {
  Burst b{{}, not_before, frame};
  for (const Step& s : r.steps) {
    if (s.kind == Step::kGarbage) {
      std::vector<uint8_t> g(s.count);
      for (uint8_t& x : g) x = random_.next_byte();
      // Garbage next to bytes is one run on the line.
      if (!b.steps.empty() && b.steps.back().kind == Step::kBytes && b.steps.back().at_once == s.at_once) {
        b.steps.back().bytes.insert(b.steps.back().bytes.end(), g.begin(), g.end());
      } else {
        b.steps.push_back(Step{Step::kBytes, g, 0, 0, s.at_once});
      }
    } else if (s.kind == Step::kBytes && !b.steps.empty() &&
               b.steps.back().kind == Step::kBytes && b.steps.back().at_once == s.at_once) {
      b.steps.back().bytes.insert(b.steps.back().bytes.end(), s.bytes.begin(), s.bytes.end());
    } else {
      b.steps.push_back(s);
    }
  }
  out_.push_back(std::move(b));
}

void Module::on_reports(int64_t now) {
  for (size_t i = 0; i < mod_.reports.size(); ++i) {
    while (report_next_[i] <= now && report_left_[i] != 0) {
      queue_response(mod_.reports[i].response, report_next_[i], 0);
      if (report_left_[i] > 0) --report_left_[i];
      // The next one on the report's own schedule, not from when this one left.
      report_next_[i] = report_left_[i] != 0 ? report_next_[i] + mod_.reports[i].every_ms * kNsPerMs
                                             : kNever;
    }
  }
}

bool Module::pump(int64_t now) {
  while (!out_.empty() && !draining_) {
    Burst& b = out_.front();
    if (!started_) {
      if (now < b.not_before) return true;
      started_ = true;
      step_ = 0;
      offset_ = 0;
      step_base_ = std::max(now, b.not_before);
    }
    if (step_ >= b.steps.size()) {
      finish_burst(now);
      continue;
    }
    const Step& s = b.steps[step_];
    if (s.kind == Step::kPause) {
      const int64_t until = step_base_ + static_cast<int64_t>(s.pause_ms) * kNsPerMs;
      if (now < until) return true;
      step_base_ = until;
      ++step_;
      continue;
    }
    if (s.kind == Step::kHangup) {
      start_hangup(now);
      return true;
    }
    // Bytes: paced, each at its own time on the step's schedule; unpaced, all
    // at once. Bytes that are overdue (a late wake-up) go out together.
    size_t due = s.bytes.size();
    if (cfg_.pacing && !s.at_once) {
      due = offset_;
      while (due < s.bytes.size() && byte_time(step_base_, static_cast<int64_t>(due) + 1) <= now) {
        ++due;
      }
    }
    if (due > offset_) {
      if (offset_ == 0) log_frame(now, "tx", s.bytes.data(), s.bytes.size());
      const ssize_t n = write(master_, s.bytes.data() + offset_, due - offset_);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return false;
        system_error("write to the pty master");
      }
      offset_ += static_cast<size_t>(n);
      if (offset_ < due) return false;  // short write: the pty is full
    }
    if (offset_ < s.bytes.size()) return true;  // the next byte is not due yet
    // The step after this (a pause) counts from the time the last byte was
    // due, or went out when that was later: the line is silent for at least
    // the pause even after a late wake-up.
    step_base_ = cfg_.pacing && !s.at_once
                     ? std::max(now, byte_time(step_base_, static_cast<int64_t>(s.bytes.size())))
                     : now;
    ++step_;
    offset_ = 0;
  }
  return true;
}

void Module::finish_burst(int64_t now) {
  const int64_t frame = out_.front().frame;
  // A frame that got nothing (no rule, an empty answer) is not answered: a
  // report waiting for N answers does not start after N frames nobody answered.
  const std::vector<Step>& steps = out_.front().steps;
  const bool answered = std::any_of(steps.begin(), steps.end(),
                                    [](const Step& s) { return s.kind == Step::kBytes && !s.bytes.empty(); });
  out_.pop_front();
  started_ = false;
  if (frame == 0) return;
  if (answered) {
    ++answered_;
    for (size_t i = 0; i < mod_.reports.size(); ++i) {
      const Report& r = mod_.reports[i];
      if (r.after_frames > 0 && r.after_frames == answered_ && report_next_[i] == kNever &&
          report_left_[i] != 0) {
        report_next_[i] = now + r.every_ms * kNsPerMs;
      }
    }
  }
  if (cfg_.hangup_after > 0 && frame >= cfg_.hangup_after) start_hangup(now);
}

void Module::start_hangup(int64_t now) {
  if (draining_) return;
  draining_ = true;
  drain_until_ = now + kDrainLimitNs;
  drain_next_ = now + kDrainPollNs;
  drain_quiet_ = 0;
}

int64_t Module::next_deadline() const {
  if (draining_) return drain_next_;
  int64_t d = kNever;
  if (!rx_.empty()) d = std::min(d, rx_last_ + cfg_.frame_gap_ms * kNsPerMs);
  for (int64_t t : report_next_) d = std::min(d, t);
  if (!replay_due_.empty()) d = std::min(d, replay_due_.begin()->first);
  if (!out_.empty() && !blocked_) {
    const Burst& b = out_.front();
    if (!started_) {
      d = std::min(d, b.not_before);
    } else if (step_ < b.steps.size()) {
      const Step& s = b.steps[step_];
      if (s.kind == Step::kPause) {
        d = std::min(d, step_base_ + static_cast<int64_t>(s.pause_ms) * kNsPerMs);
      } else if (s.kind == Step::kBytes && cfg_.pacing && !s.at_once) {
        d = std::min(d, byte_time(step_base_, static_cast<int64_t>(offset_) + 1));
      } else {
        d = std::min(d, step_base_);
      }
    } else {
      d = std::min(d, step_base_);
    }
  }
  return d;
}

bool Module::open_pty() {
  char name[128] = {};
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return false;
  path_ = name;
  // Raw until the port sets its own line: no echo of what the port sends, no
  // line editing, all eight bits.
  struct termios t;
  if (tcgetattr(slave_, &t) != 0) return false;
  cfmakeraw(&t);
  if (tcsetattr(slave_, TCSANOW, &t) != 0) return false;
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  return true;
}

void Module::start(int64_t start, FILE* transcript, const std::string& label) {
  start_ = start;
  transcript_ = transcript;
  label_ = label;
  for (const Report& r : mod_.reports) {
    report_next_.push_back(r.after_frames == 0 ? start_ + r.every_ms * kNsPerMs : kNever);
    report_left_.push_back(r.count);
  }
  for (const ReplayBurst& b : cfg_.replay.unsolicited) {
    replay_due_.emplace(start_ + b.at_us * 1000, std::make_pair(&b.bytes, int64_t{0}));
  }
}

struct pollfd Module::poll_entry() const {
  return {master_, static_cast<short>(draining_ ? 0 : POLLIN | (blocked_ ? POLLOUT : 0)), 0};
}

bool Module::step(short revents, int64_t now) {
  if (hung_up_) return true;
  if (draining_) {
    if (now < drain_next_) return false;
    int pending = 0;
    if (ioctl(slave_, TIOCINQ, &pending) != 0) pending = 0;
    // Zero twice in a row: bytes still on their way into the slave's queue
    // would show at the second look.
    drain_quiet_ = pending == 0 ? drain_quiet_ + 1 : 0;
    if (drain_quiet_ >= 2 || now >= drain_until_) {
      log_event(now, "hangup");
      close(master_);
      master_ = -1;
      hung_up_ = true;
      return true;
    }
    drain_next_ = now + kDrainPollNs;
    return false;
  }
  if (revents & POLLOUT) blocked_ = false;
  if (revents & POLLIN) on_master_readable(now);
  if (!rx_.empty() && now >= rx_last_ + cfg_.frame_gap_ms * kNsPerMs) end_frame(now);
  on_reports(now);
  on_replay(now);
  blocked_ = !pump(now);
  return false;
}

void Module::close_all() {
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
  master_ = slave_ = -1;
}

FILE* open_transcript(const std::string& dest) {
  if (dest == "none") return nullptr;
  if (dest == "-") return stderr;
  FILE* f = fopen(dest.c_str(), "w");
  if (f == nullptr) usage_error("--transcript " + dest + ": " + strerror(errno));
  return f;
}

void arm(int timer, int64_t deadline) {
  struct itimerspec its = {};
  if (deadline != kNever) {
    // A deadline already passed still has to fire: 0 would disarm.
    const int64_t t = std::max<int64_t>(deadline, 1);
    its.it_value.tv_sec = static_cast<time_t>(t / 1000000000);
    its.it_value.tv_nsec = static_cast<long>(t % 1000000000);
  }
  if (timerfd_settime(timer, TFD_TIMER_ABSTIME, &its, nullptr) != 0) system_error("timerfd_settime");
}

int run(const Config& cfg) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) system_error("sigprocmask");
  const int sigfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) system_error("signalfd");
  signal(SIGPIPE, SIG_IGN);

  std::deque<Module> modules;  // a deque: a module stays where it was made
  for (const ModuleRules& m : cfg.modules) {
    modules.emplace_back(cfg, m);
    if (!modules.back().open_pty()) system_error("openpty");
  }
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer < 0) system_error("timerfd_create");
  FILE* transcript = open_transcript(cfg.transcript);

  const int64_t start = now_ns();
  for (Module& m : modules) {
    m.start(start, transcript, modules.size() > 1 ? " " + m.path() : std::string());
    printf("%s\n", m.path().c_str());
  }
  fflush(stdout);

  bool watch_stdin = cfg.watch_stdin;
  constexpr size_t kFirstModule = 3;
  std::vector<struct pollfd> fds(kFirstModule + modules.size());
  for (;;) {
    int64_t deadline = kNever;
    for (const Module& m : modules) {
      if (!m.hung_up()) deadline = std::min(deadline, m.next_deadline());
    }
    arm(timer, deadline);
    fds[0] = {sigfd, POLLIN, 0};
    fds[1] = {timer, POLLIN, 0};
    fds[2] = {watch_stdin ? STDIN_FILENO : -1, POLLIN, 0};
    for (size_t i = 0; i < modules.size(); ++i) fds[kFirstModule + i] = modules[i].poll_entry();
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      system_error("poll");
    }
    if (fds[0].revents & POLLIN) break;  // SIGINT or SIGTERM
    if (fds[2].revents & POLLNVAL) {
      watch_stdin = false;  // no stdin at all: nothing to wait for the end of
    } else if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[256];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t expirations;
      (void)!read(timer, &expirations, sizeof expirations);
    }
    const int64_t now = now_ns();
    bool all_done = true;
    for (size_t i = 0; i < modules.size(); ++i) {
      if (!modules[i].step(fds[kFirstModule + i].revents, now)) all_done = false;
    }
    if (all_done) break;
  }
  for (Module& m : modules) m.close_all();
  close(timer);
  close(sigfd);
  if (transcript != nullptr && transcript != stderr) fclose(transcript);
  return 0;
}

}  // namespace
}  // namespace uartlink_sim

int main(int argc, char** argv) {
  const uartlink_sim::Config cfg = uartlink_sim::parse_options(argc, argv);
  return uartlink_sim::run(cfg);
}
