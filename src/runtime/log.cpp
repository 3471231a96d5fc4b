#include "runtime/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace gw::log {
namespace {

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere to write to; the lines are dropped
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// How much of a text over kMaxText a line keeps: whole UTF-8 characters only.
std::size_t CutPoint(std::string_view text) {
  std::size_t keep = kMaxText;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return keep;
}

std::string CutNote(std::size_t size) { return fmt::format(" [cut: {} bytes in all]", size); }

// The start of a text over kMaxText, and a note of how much there was.
std::string CutText(std::string_view text) {
  return std::string(text.substr(0, CutPoint(text))) + CutNote(text.size());
}

// Each thread formats its lines into a buffer of its own; one background thread writes all buffers
// to standard error a few milliseconds later, one write() per buffer. A busy worker thus never
// waits for a lock held by another or makes a system call per line, and lines still appear within
// kFlushEvery, in order for each thread, each line whole.
class BatchedStderrSink final : public spdlog::sinks::sink {
 public:
  BatchedStderrSink() : flusher_([this] { FlushPeriodically(); }) {}

  ~BatchedStderrSink() override {
    {
      const std::lock_guard lock(stop_mutex_);
      stopping_ = true;
    }
    stop_.notify_one();
    flusher_.join();
    flush();
  }

  void log(const spdlog::details::log_msg& message) override {
    if (message.payload.size() > kMaxText) {
      // One huge line would also keep its size in this thread's buffer for good.
      const std::string cut =
          CutText(std::string_view(message.payload.data(), message.payload.size()));
      spdlog::details::log_msg shorter = message;
      shorter.payload = spdlog::string_view_t(cut.data(), cut.size());
      Write(shorter);
    } else {
      Write(message);
    }
  }

  void flush() override {
    std::vector<std::shared_ptr<ThreadBuffer>> buffers;
    {
      const std::lock_guard lock(registry_mutex_);
      buffers = buffers_;
    }
    for (const auto& buffer : buffers) {
      // Written under the buffer's lock, so a thread's lines never overtake each other.
      const std::lock_guard lock(buffer->mutex);
      if (buffer->text.size() == 0) continue;
      WriteAll(STDERR_FILENO, buffer->text.data(), buffer->text.size());
      buffer->text.clear();
    }
  }

  void set_pattern(const std::string& pattern) override {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
  }

  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    const std::lock_guard lock(formatter_mutex_);
    formatter_ = std::move(formatter);
    generation_.fetch_add(1, std::memory_order_release);
  }

 private:
  void Write(const spdlog::details::log_msg& message) {
    ThreadBuffer& mine = Mine();
    const std::lock_guard lock(mine.mutex);
    if (mine.generation != generation_.load(std::memory_order_acquire)) {
      const std::lock_guard formatter_lock(formatter_mutex_);
      mine.formatter = formatter_->clone();
      mine.generation = generation_.load(std::memory_order_relaxed);
    }
    mine.formatter->format(message, mine.text);
    if (mine.text.size() >= kWriteAt) {
      WriteAll(STDERR_FILENO, mine.text.data(), mine.text.size());
      mine.text.clear();
    }
  }

  static constexpr auto kFlushEvery = std::chrono::milliseconds(10);
  static constexpr std::size_t kWriteAt = 16 * 1024;

  struct ThreadBuffer {
    std::mutex mutex;  // taken by its thread and, briefly, by the flusher
    spdlog::memory_buf_t text;
    std::unique_ptr<spdlog::formatter> formatter;  // formatters keep per-call state
    int generation = -1;
  };

  ThreadBuffer& Mine() {
    thread_local std::shared_ptr<ThreadBuffer> mine;
    if (!mine) {
      mine = std::make_shared<ThreadBuffer>();
      const std::lock_guard lock(registry_mutex_);
      buffers_.push_back(mine);
    }
    return *mine;
  }

  void FlushPeriodically() {
    std::unique_lock lock(stop_mutex_);
    while (!stopping_) {
      stop_.wait_for(lock, kFlushEvery);
      lock.unlock();
      flush();
      lock.lock();
    }
  }

  std::mutex registry_mutex_;
  std::vector<std::shared_ptr<ThreadBuffer>> buffers_;
  std::mutex formatter_mutex_;
  std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<spdlog::pattern_formatter>();
  std::atomic<int> generation_{0};
  std::mutex stop_mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread flusher_;  // last: starts once everything it uses exists
};

std::shared_ptr<spdlog::logger> MakeLogger() {
  auto logger = std::make_shared<spdlog::logger>("gateway", std::make_shared<BatchedStderrSink>());
  logger->set_level(spdlog::level::info);
  return logger;
}

// The two layouts, written directly: the general pattern formatter spent more on a line (a virtual
// call and padding logic per field) than the rest of logging it. Same bytes as the patterns
// "%Y/%m/%d %H:%M:%S %v" and "%Y/%m/%d %H:%M:%S %s:%#: %v" (local time).
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(Layout layout) : layout_(layout) {}

  void format(const spdlog::details::log_msg& message, spdlog::memory_buf_t& out) override {
    const std::time_t seconds = spdlog::log_clock::to_time_t(message.time);
    if (stamp_size_ == 0 || seconds != cached_seconds_) {
      std::tm local{};
      localtime_r(&seconds, &local);
      const int size =
          std::snprintf(stamp_, sizeof stamp_, "%d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
      stamp_size_ = size > 0 ? std::min(static_cast<std::size_t>(size), sizeof stamp_ - 1) : 0;
      cached_seconds_ = seconds;
    }
    out.append(stamp_, stamp_ + stamp_size_);
    if (layout_ == Layout::kFull) {
      if (!message.source.empty()) {
        const std::string_view file = message.source.filename;
        const auto slash = file.rfind('/');
        const std::string_view base =
            slash == std::string_view::npos ? file : file.substr(slash + 1);
        out.append(base.data(), base.data() + base.size());
        out.push_back(':');
        const fmt::format_int line(message.source.line);
        out.append(line.data(), line.data() + line.size());
      } else {
        out.push_back(':');
      }
      out.push_back(':');
      out.push_back(' ');
    }
    out.append(message.payload.data(), message.payload.data() + message.payload.size());
    out.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(layout_);
  }

 private:
  Layout layout_;
  std::time_t cached_seconds_ = 0;  // the second `stamp_` shows, once it is filled
  char stamp_[64] = {};             // "2026/12/15 10:32:39 "
  std::size_t stamp_size_ = 0;
};

}  // namespace

std::unique_ptr<spdlog::formatter> NewLineFormatter(Layout layout) {
  return std::make_unique<LineFormatter>(layout);
}

void Flush() { Logger().flush(); }

spdlog::logger& Logger() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto made = MakeLogger();
    made->set_formatter(NewLineFormatter(Layout::kBoot));
    return made;
  }();
  return *logger;
}

void UseBootLayout() { Logger().set_formatter(NewLineFormatter(Layout::kBoot)); }

void UseFullLayout() { Logger().set_formatter(NewLineFormatter(Layout::kFull)); }

std::string Escape(std::string_view text) {
  if (text.size() > kMaxText) return Escape(text.substr(0, CutPoint(text))) + CutNote(text.size());
  const auto needs_escape = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  };
  // Nearly all text is plain: copied in one piece.
  const auto first = std::find_if(text.begin(), text.end(), needs_escape);
  std::string out(text.begin(), first);
  if (first == text.end()) return out;
  out.reserve(text.size() + 8);
  for (const char c : text.substr(static_cast<std::size_t>(first - text.begin()))) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace gw::log
