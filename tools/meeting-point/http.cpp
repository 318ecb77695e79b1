#include "tools/meeting-point/http.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace nivra::meeting_point::http {

namespace {

// A chunk-size line or a trailer line may be at most this long.
constexpr size_t kMaxChunkLine = 1024;

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// A control character other than a horizontal tab (NUL, CR and LF included), or DEL.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated list holds the token (any case).
bool list_has(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (lower(trim(list.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The lines of a request head (without its final empty line).
std::vector<std::string_view> split_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = head;;) {
    const size_t crlf = rest.find("\r\n");
    lines.push_back(rest.substr(0, crlf));
    if (crlf == std::string_view::npos) break;
    rest.remove_prefix(crlf + 2);
  }
  return lines;
}

// The request line: METHOD SP target SP HTTP/1.x. Sets the request's method and target.
std::optional<Refusal> parse_request_line(std::string_view line, Request& request,
                                          std::string_view& version) {
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Refusal{400, "malformed request line"};
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  version = line.substr(sp2 + 1);
  const bool target_ok =
      target.starts_with('/') && std::none_of(target.begin(), target.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c <= 0x20 || c == 0x7f;
      });
  if (!is_token(method) || !target_ok || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return Refusal{400, "malformed request line"};
  }
  request.method = method;
  request.target = target;
  return std::nullopt;
}

// The header lines after the request line, added to the request's headers in order.
std::optional<Refusal> parse_headers(const std::vector<std::string_view>& lines, Request& request) {
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view h = lines[i];
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos || !is_token(h.substr(0, colon))) {
      // A line without a name (a folded line included) or with a control character in it.
      if (has_control(h)) return Refusal{400, "a header value holds a control character"};
      return Refusal{400, "malformed header"};
    }
    const std::string_view value = trim(h.substr(colon + 1));
    if (has_control(value)) return Refusal{400, "a header value holds a control character"};
    request.headers.emplace_back(lower(h.substr(0, colon)), std::string(value));
  }
  return std::nullopt;
}

// How the body of a request is delimited.
struct BodyFraming {
  uint64_t length = 0;   // Content-Length, 0 without one
  bool chunked = false;  // Transfer-Encoding: chunked
};

std::optional<Refusal> body_framing(const Request& request, uint64_t max_body, BodyFraming& body) {
  // The signature covers the body as sent; nothing is decoded before it is checked.
  if (request.count("content-encoding") != 0) {
    return Refusal{415, "content-encoding is not accepted"};
  }
  const size_t lengths = request.count("content-length");
  const size_t encodings = request.count("transfer-encoding");
  if (lengths > 1) return Refusal{400, "a repeated content-length"};
  if (lengths == 1 && encodings != 0) {
    return Refusal{400, "content-length and transfer-encoding together"};
  }
  if (encodings > 1 || (encodings == 1 && lower(request.value("transfer-encoding")) != "chunked")) {
    return Refusal{400, "transfer-encoding must be chunked"};
  }
  body.chunked = encodings == 1;
  if (lengths == 1) {
    const std::string_view text = request.value("content-length");
    uint64_t length = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (text.empty() || text.size() > 19 || ec != std::errc() || p != text.data() + text.size()) {
      return Refusal{400, "malformed content-length"};
    }
    if (length > max_body) return Refusal{413, "the body is too large"};
    body.length = length;
  }
  return std::nullopt;
}

const char* reason(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

size_t Request::count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                           [&](const auto& h) { return h.first == name; }));
}

std::string_view Request::value(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.first == name) return h.second;
  }
  return {};
}

Reader::Step Reader::refuse(unsigned status, std::string text) {
  phase_ = Phase::Refused;
  refusal_ = Refusal{status, std::move(text)};
  return Step::Refused;
}

Reader::Step Reader::refuse(Refusal refusal) {
  return refuse(refusal.status, std::move(refusal.text));
}

Reader::Step Reader::read(std::string& buffer) {
  while (true) {
    switch (phase_) {
      case Phase::Head: {
        const Step s = read_head(buffer);
        if (s != Step::NeedMore || phase_ == Phase::Head) return s;
        break;
      }
      case Phase::Body: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, buffer.size()));
        request_.body.append(buffer, 0, n);
        buffer.erase(0, n);
        remaining_ -= n;
        if (remaining_ != 0) return Step::NeedMore;
        continue_ = false;
        phase_ = Phase::Done;
        return Step::Request;
      }
      case Phase::ChunkSize:
      case Phase::ChunkData:
      case Phase::ChunkDataEnd:
      case Phase::Trailer: {
        const Step s = read_chunked(buffer);
        if (s != Step::NeedMore) return s;
        return Step::NeedMore;
      }
      case Phase::Done:
        return Step::Request;
      case Phase::Refused:
        return Step::Refused;
    }
  }
}

Request Reader::take() {
  Request out = std::move(request_);
  request_ = Request{};
  phase_ = Phase::Head;
  started_ = false;
  scanned_ = 0;
  head_bytes_ = 0;
  continue_ = false;
  return out;
}

Reader::Step Reader::read_head(std::string& buffer) {
  // Empty lines before a request line are passed over.
  while (!started_ && buffer.starts_with("\r\n")) buffer.erase(0, 2);
  if (buffer.empty() || (!started_ && buffer == "\r")) return Step::NeedMore;
  started_ = true;
  const size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
  const size_t end = buffer.find("\r\n\r\n", from);
  if (end == std::string::npos) {
    if (buffer.size() > kMaxHeadBytes) return refuse(431, "too many headers");
    scanned_ = buffer.size();
    return Step::NeedMore;
  }
  if (end + 4 > kMaxHeadBytes) return refuse(431, "too many headers");
  const std::string head = buffer.substr(0, end);
  buffer.erase(0, end + 4);
  scanned_ = 0;
  head_bytes_ = end + 4;

  const std::vector<std::string_view> lines = split_lines(head);
  if (lines.size() - 1 > kMaxHeaders) return refuse(431, "too many headers");
  std::string_view version;
  if (auto r = parse_request_line(lines[0], request_, version)) return refuse(*r);
  if (auto r = parse_headers(lines, request_)) return refuse(*r);
  BodyFraming body;
  if (auto r = body_framing(request_, max_body_, body)) return refuse(*r);

  if (version == "HTTP/1.0" || list_has(request_.value("connection"), "close")) {
    request_.keep_alive = false;
  }
  const bool has_body = body.length != 0 || body.chunked;
  continue_ = has_body && list_has(request_.value("expect"), "100-continue");
  if (body.chunked) {
    phase_ = Phase::ChunkSize;
  } else if (body.length != 0) {
    remaining_ = body.length;
    phase_ = Phase::Body;
  } else {
    phase_ = Phase::Done;
    return Step::Request;
  }
  return Step::NeedMore;
}

Reader::Step Reader::read_chunked(std::string& buffer) {
  while (true) {
    switch (phase_) {
      case Phase::ChunkSize: {
        const size_t crlf = buffer.find("\r\n");
        if (crlf == std::string::npos) {
          if (buffer.size() > kMaxChunkLine) return refuse(400, "malformed chunk");
          return Step::NeedMore;
        }
        if (crlf > kMaxChunkLine) return refuse(400, "malformed chunk");
        std::string_view size_text = std::string_view(buffer).substr(0, crlf);
        if (has_control(size_text)) return refuse(400, "malformed chunk");
        size_text = trim(size_text.substr(0, size_text.find(';')));
        uint64_t size = 0;
        auto [p, ec] =
            std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        if (size_text.empty() || size_text.size() > 16 || ec != std::errc() ||
            p != size_text.data() + size_text.size()) {
          return refuse(400, "malformed chunk");
        }
        if (size > max_body_ - request_.body.size()) return refuse(413, "the body is too large");
        buffer.erase(0, crlf + 2);
        if (size == 0) {
          phase_ = Phase::Trailer;
          remaining_ = 0;  // bytes of trailer lines so far
        } else {
          remaining_ = size;
          phase_ = Phase::ChunkData;
        }
        break;
      }
      case Phase::ChunkData: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, buffer.size()));
        request_.body.append(buffer, 0, n);
        buffer.erase(0, n);
        remaining_ -= n;
        if (remaining_ != 0) return Step::NeedMore;
        phase_ = Phase::ChunkDataEnd;
        break;
      }
      case Phase::ChunkDataEnd:
        if (buffer.size() < 2) return Step::NeedMore;
        if (!buffer.starts_with("\r\n")) return refuse(400, "malformed chunk");
        buffer.erase(0, 2);
        phase_ = Phase::ChunkSize;
        break;
      case Phase::Trailer: {
        const size_t crlf = buffer.find("\r\n");
        if (crlf == std::string::npos) {
          if (remaining_ + buffer.size() > kMaxHeadBytes) return refuse(431, "too many headers");
          return Step::NeedMore;
        }
        remaining_ += crlf + 2;
        if (remaining_ > kMaxHeadBytes) return refuse(431, "too many headers");
        const bool last = crlf == 0;
        if (!last && has_control(std::string_view(buffer).substr(0, crlf))) {
          return refuse(400, "a header value holds a control character");
        }
        buffer.erase(0, crlf + 2);
        if (last) {
          continue_ = false;
          phase_ = Phase::Done;
          return Step::Request;
        }
        break;
      }
      default:
        return Step::NeedMore;
    }
  }
}

std::string reply(unsigned status, std::string_view body, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out.append(body);
  return out;
}

}  // namespace nivra::meeting_point::http
