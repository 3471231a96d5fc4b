// A fast stand-in for the Cortex inference endpoint, for load tests: one thread, replies prepared
// once, so that it costs a fraction of what it measures.
//
//   mock_upstream <port>
//
// The first path segment chooses the reply: "/c<N>d<ms>/..." streams N text chunks, a usage chunk
// and the end marker, waiting <ms> milliseconds before each text chunk (d0: the whole reply in one
// write, with a Content-Length). A path ending in /chat/completions gets the chunks of the chat
// completions endpoint (OpenAI's shape, a finish chunk, then the usage in a chunk of its own), one
// ending in /messages the Messages endpoint's events (Anthropic's: message_start and the block's
// start before the first text, the block's stop, message_delta and message_stop after the last),
// any other those of inference:complete. Any method, any body (read and dropped).
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
// Makes each awaited operation return its error code as the first element of a tuple instead of
// throwing. The coroutines below therefore have to test that element themselves.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

enum class Form { kInference, kChatCompletions, kMessages };

// What a request path asks for. The defaults, four chunks and no delay, serve paths that name no
// numbers.
struct Shape {
  int chunks = 4;
  int delay_ms = 0;
  Form form = Form::kInference;
  // Leaves delay_ms out because the prepared bytes do not depend on it: c4d10 and c4d50 with the
  // same form share one entry in the maps of Replies.
  bool operator<(const Shape& other) const {
    return std::tie(chunks, form) < std::tie(other.chunks, other.form);
  }
};

// Reads the shape from the path: "/c20d50/v1/chat/completions" gives 20 chunks, 50 ms and the chat
// completions form.
Shape ShapeOf(std::string_view target) {
  Shape shape;
  if (target.size() < 2 || target[1] != 'c') return shape;
  const char* at = target.data() + 2;
  const char* end = target.data() + target.size();
  // from_chars leaves its output untouched when it finds no digits. "/chat/completions" also
  // starts with 'c', but 'h' is no number, so chunks stays 4 and, as 'h' is not 'd' either, the
  // delay stays 0.
  auto parsed = std::from_chars(at, end, shape.chunks);
  if (parsed.ptr < end && *parsed.ptr == 'd') std::from_chars(parsed.ptr + 1, end, shape.delay_ms);
  if (target.ends_with("/chat/completions")) shape.form = Form::kChatCompletions;
  if (target.ends_with("/messages")) shape.form = Form::kMessages;
  return shape;
}

constexpr std::string_view kMessagesOpening =
    "event: message_start\n"
    R"(data: {"type":"message_start","message":{"id":"msg_mock","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":12,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1}}})"
    "\n\nevent: content_block_start\n"
    R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
    "\n\n";

// Makes one text event in the chosen form, ending in the blank line that ends a server-sent event.
// For messages, event 0 also carries the opening events, so they arrive in the same write as the
// first text.
std::string TextEvent(int index, Form form) {
  const std::string text = "word" + std::to_string(index) + " ";
  if (form == Form::kMessages) {
    return std::string(index == 0 ? kMessagesOpening : "") +
           "event: content_block_delta\n"
           R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
           text +
           R"("}})"
           "\n\n";
  }
  if (form == Form::kChatCompletions) {
    return R"(data: {"id":"chatcmpl-mock","object":"chat.completion.chunk","created":1700000000,"model":"claude-sonnet-4-5","choices":[{"index":0,"delta":{"content":")" +
           text +
           R"("},"finish_reason":null}],"usage":null})"
           "\n\n";
  }
  return R"(data: {"id":"mock-1","model":"claude-sonnet-4-5","choices":[{"delta":{"type":"text","content":")" +
         text + R"(","content_list":[{"type":"text","text":")" + text + R"("}],"text":")" + text +
         R"("}}],"usage":{}})"
         "\n\n";
}

// The usage figures are fixed and do not follow the number of chunks sent. The usage chunk and the
// end marker sit in one string, so they leave together.
const std::string kClosing =
    R"(data: {"id":"mock-1","model":"claude-sonnet-4-5","choices":[{"delta":{}}],"usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})"
    "\n\ndata: [DONE]\n\n";
const std::string kChatCompletionsClosing =
    R"(data: {"id":"chatcmpl-mock","object":"chat.completion.chunk","created":1700000000,"model":"claude-sonnet-4-5","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":null})"
    "\n\n"
    R"(data: {"id":"chatcmpl-mock","object":"chat.completion.chunk","created":1700000000,"model":"claude-sonnet-4-5","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})"
    "\n\ndata: [DONE]\n\n";
// This form ends with message_stop and has no [DONE] line.
const std::string kMessagesClosing =
    "event: content_block_stop\n"
    R"(data: {"type":"content_block_stop","index":0})"
    "\n\nevent: message_delta\n"
    R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":12,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":5}})"
    "\n\nevent: message_stop\n"
    R"(data: {"type":"message_stop"})"
    "\n\n";
const std::string& Closing(Form form) {
  switch (form) {
    case Form::kChatCompletions:
      return kChatCompletionsClosing;
    case Form::kMessages:
      return kMessagesClosing;
    case Form::kInference:
      break;
  }
  return kClosing;
}

// Whole replies (head and body) for d0 shapes, and the events for the others; built on first use.
class Replies {
 public:
  // The map creates an empty string for a new shape, and empty means not built yet; a built reply
  // has at least its head. Content-Length counts the body alone. References into a std::map stay
  // valid when other shapes are added, which matters because a connection keeps one across an
  // awaited write.
  const std::string& Whole(const Shape& shape) {
    auto& reply = whole_[shape];
    if (reply.empty()) {
      std::string body;
      for (int i = 0; i < shape.chunks; ++i) body += TextEvent(i, shape.form);
      body += Closing(shape.form);
      reply = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    return reply;
  }
  // Gives one entry for each write: four chunks make five entries, the last being the closing
  // events. It keeps the same rule as above, that an empty entry is one still to be built.
  const std::vector<std::string>& Chunked(const Shape& shape) {
    auto& events = chunked_[shape];
    if (events.empty()) {
      for (int i = 0; i < shape.chunks; ++i) {
        events.push_back(AsChunk(TextEvent(i, shape.form)));
      }
      // The zero-length chunk ends the HTTP body, and joining it to the closing events saves a
      // write.
      events.push_back(AsChunk(Closing(shape.form)) + "0\r\n\r\n");
    }
    return events;
  }

 private:
  // Frames data as one HTTP chunk: its length in hexadecimal, a line end, the data, a line end.
  // 190 bytes start with "be". The length leaves out the final line end, and 16 digits, the line
  // end and the NUL fit in the 20 bytes.
  static std::string AsChunk(const std::string& data) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  }
  std::map<Shape, std::string> whole_;
  std::map<Shape, std::vector<std::string>> chunked_;
};

constexpr std::string_view kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

// Answers the requests of one connection in turn. The coroutine owns the socket, so returning
// closes it; replies is only referred to and must outlive it.
asio::awaitable<void> Serve(tcp::socket socket, Replies& replies) {
  // Lives as long as the connection, since a read may take in the start of the next request as
  // well.
  beast::flat_buffer buffer;
  asio::steady_timer timer(socket.get_executor());
  for (;;) {
    // A parser handles a single message, so each request needs a new one.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(1ULL << 30);
    parser.header_limit(1 << 16);
    auto [error, read] = co_await bhttp::async_read(socket, buffer, parser, kAwait);
    // A client that closes the connection ends up here too, so this is also the normal way out.
    if (error) co_return;
    // The shape and the keep-alive flag are taken before release(), which moves the message out of
    // the parser. Shape holds plain values and no view into the target.
    const Shape shape = ShapeOf(parser.get().target());
    const bool keep_alive = parser.get().keep_alive();
    parser.release();  // drops the body at once
    if (shape.delay_ms == 0) {
      auto [write_error, written] =
          co_await asio::async_write(socket, asio::buffer(replies.Whole(shape)), kAwait);
      if (write_error) co_return;
    } else {
      auto [head_error, head_written] =
          co_await asio::async_write(socket, asio::buffer(kChunkedHead), kAwait);
      if (head_error) co_return;
      const auto& events = replies.Chunked(shape);
      for (std::size_t i = 0; i < events.size(); ++i) {
        // Waits before each text chunk but not before the last entry, so the closing events follow
        // the final text at once. c4d50 waits four times, 200 ms in all.
        if (i + 1 < events.size()) {
          timer.expires_after(std::chrono::milliseconds(shape.delay_ms));
          co_await timer.async_wait(kAwait);
        }
        auto [write_error, written] =
            co_await asio::async_write(socket, asio::buffer(events[i]), kAwait);
        if (write_error) co_return;
      }
    }
    // Both kinds of reply mark their own end, by length or by the last chunk, so the connection
    // can carry another request.
    if (!keep_alive) co_return;
  }
}

// Accepts for as long as the context runs and gives each connection its own coroutine. They all
// share one thread, so Replies needs no lock.
asio::awaitable<void> Accept(tcp::acceptor& acceptor, Replies& replies) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kAwait);
    if (error) {
      // A lasting error, such as no free file descriptors, would otherwise fail again at once and
      // keep the only thread spinning.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(20));
      co_await pause.async_wait(kAwait);
      continue;
    }
    // Turns off Nagle's algorithm, which could hold back a small chunk until earlier data is
    // acknowledged and so distort the delays.
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket), replies), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mock_upstream <port>\n");
    return 2;
  }
  asio::io_context context(1);
  tcp::acceptor acceptor(context);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(std::stoi(argv[1])));
  acceptor.open(endpoint.protocol());
  // Has to come before bind to take effect; it lets the server restart on a port whose old
  // connections are still winding down.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  Replies replies;
  asio::co_spawn(context, Accept(acceptor, replies), asio::detached);
  std::printf("mock_upstream listening on http://127.0.0.1:%s\n", argv[1]);
  // Output to a pipe is normally buffered, so without the flush a script waiting for this line
  // might not see it. The port is already listening by now.
  std::fflush(stdout);
  context.run();
}
