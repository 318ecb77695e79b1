#include "remote/sdp.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <sstream>
#include <vector>

namespace nivra::remote::sdp {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::optional<int> payload_number(const std::string& s) {
  int v = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > 127) return std::nullopt;
  return v;
}

struct Entry {
  bool h264 = false;
  std::map<std::string, std::string> fmtp;  // names in lower case
};

// 0: constrained baseline, 1: baseline, none: not usable.
std::optional<int> rank(const Entry& e) {
  if (!e.h264) return std::nullopt;
  auto pm = e.fmtp.find("packetization-mode");
  if (pm == e.fmtp.end() || trim(pm->second) != "1") return std::nullopt;
  std::string plid = "420010";  // the default when the offer names none
  if (auto it = e.fmtp.find("profile-level-id"); it != e.fmtp.end()) plid = lower(trim(it->second));
  if (plid.size() != 6 || !std::all_of(plid.begin(), plid.end(),
                                       [](unsigned char c) { return std::isxdigit(c) != 0; })) {
    return std::nullopt;
  }
  unsigned bytes[3] = {};
  for (int i = 0; i < 3; ++i)
    bytes[i] = static_cast<unsigned>(std::stoul(plid.substr(2 * i, 2), nullptr, 16));
  if (bytes[0] != 0x42) return std::nullopt;
  return (bytes[1] & 0x40) != 0 ? 0 : 1;
}

}  // namespace

bool is_session_description(std::string_view text) {
  if (text.substr(0, 3) != "v=0") return false;
  bool first = true;
  bool origin = false;
  bool media = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') return false;
    if (first && line != "v=0") return false;
    first = false;
    if (line[0] == 'o' && !media) origin = true;
    if (line[0] == 'm') media = true;
  }
  return origin && media;
}

std::optional<H264Choice> choose_h264(std::string_view offer) {
  std::istringstream in{std::string(offer)};
  std::string line;
  bool in_video = false;
  bool seen_video = false;
  std::vector<int> order;
  std::map<int, Entry> entries;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      if (seen_video) break;  // only the first video section counts
      std::istringstream m(line.substr(2));
      std::string media, port, proto, fmt;
      m >> media >> port >> proto;
      in_video = media == "video";
      if (!in_video) continue;
      seen_video = true;
      if (port == "0") return std::nullopt;  // a rejected section
      while (m >> fmt) {
        if (auto pt = payload_number(fmt)) order.push_back(*pt);
      }
      continue;
    }
    if (!in_video) continue;
    if (line.rfind("a=rtpmap:", 0) == 0) {
      auto rest = line.substr(9);
      auto sp = rest.find(' ');
      if (sp == std::string::npos) continue;
      auto pt = payload_number(rest.substr(0, sp));
      if (!pt) continue;
      auto enc = lower(trim(rest.substr(sp + 1)));
      entries[*pt].h264 = enc.rfind("h264/90000", 0) == 0;
    } else if (line.rfind("a=fmtp:", 0) == 0) {
      auto rest = line.substr(7);
      auto sp = rest.find(' ');
      if (sp == std::string::npos) continue;
      auto pt = payload_number(rest.substr(0, sp));
      if (!pt) continue;
      std::istringstream params(rest.substr(sp + 1));
      std::string kv;
      while (std::getline(params, kv, ';')) {
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        entries[*pt].fmtp[lower(trim(kv.substr(0, eq)))] = trim(kv.substr(eq + 1));
      }
    }
  }
  std::optional<H264Choice> best;
  int best_rank = 2;
  for (int pt : order) {
    auto it = entries.find(pt);
    if (it == entries.end()) continue;
    auto r = rank(it->second);
    if (!r || *r >= best_rank) continue;
    best_rank = *r;
    H264Choice c;
    c.payload_type = static_cast<std::uint8_t>(pt);
    auto plid = it->second.fmtp.find("profile-level-id");
    c.profile_level_id = plid == it->second.fmtp.end() ? "420010" : trim(plid->second);
    auto asym = it->second.fmtp.find("level-asymmetry-allowed");
    c.level_asymmetry_allowed = asym != it->second.fmtp.end() && trim(asym->second) == "1";
    best = c;
  }
  return best;
}

std::optional<uint8_t> playout_delay_id(std::string_view offer) {
  std::istringstream in{std::string(offer)};
  std::string line;
  bool in_video = false;
  bool seen_video = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      if (seen_video) break;  // only the first video section counts
      std::istringstream m(line.substr(2));
      std::string media, port;
      m >> media >> port;
      in_video = media == "video";
      if (!in_video) continue;
      seen_video = true;
      if (port == "0") return std::nullopt;
      continue;
    }
    if (!in_video || line.rfind("a=extmap:", 0) != 0) continue;
    std::istringstream fields(line.substr(9));
    std::string id_dir, uri;
    fields >> id_dir >> uri;
    if (uri != kPlayoutDelayUri) continue;
    auto slash = id_dir.find('/');
    const std::string id_text = id_dir.substr(0, slash);
    if (slash != std::string::npos) {
      const std::string dir = id_dir.substr(slash + 1);
      if (dir == "sendonly" || dir == "inactive") return std::nullopt;
    }
    int id = 0;
    auto [p, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    if (ec != std::errc() || p != id_text.data() + id_text.size() || id < 1 || id > 14)
      return std::nullopt;
    return static_cast<uint8_t>(id);
  }
  return std::nullopt;
}

namespace {

// The lines of a description, without their line ends.
std::vector<std::string> split_lines(std::string_view sdp) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t end = sdp.find('\n', pos);
    if (end == std::string::npos) end = sdp.size();
    auto line = sdp.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    pos = end + 1;
  }
  return lines;
}

// The data channel's section: the largest message this side takes whole. Without the line
// the viewer assumes a size of its own.
void set_max_message_size(std::vector<std::string>& lines) {
  const std::string size_line = "a=max-message-size:" + std::to_string(kMaxMessageSize);
  for (std::size_t i = 0, begin = 0; i <= lines.size(); ++i) {
    if (i < lines.size() && !(i > begin && lines[i].rfind("m=", 0) == 0)) continue;
    const auto first = lines.begin() + static_cast<std::ptrdiff_t>(begin);
    const auto last = lines.begin() + static_cast<std::ptrdiff_t>(i);
    begin = i;
    if (first == last || first->rfind("m=application ", 0) != 0 ||
        first->find("webrtc-datachannel") == std::string::npos) {
      continue;
    }
    auto has = [](std::string_view prefix) {
      return [prefix](const std::string& l) { return l.rfind(prefix, 0) == 0; };
    };
    if (auto old = std::find_if(first, last, has("a=max-message-size:")); old != last) {
      *old = size_line;
      continue;
    }
    auto port = std::find_if(first, last, has("a=sctp-port:"));
    lines.insert(port == last ? last : port + 1, size_line);
    ++i;
    ++begin;
  }
}

// What the answer's video section is given.
struct VideoSection {
  std::string ssrc_prefix;  // "a=ssrc:<ssrc> msid:": the line that marks the section
  std::string wanted;       // "<stream id> <track id>"
  const std::optional<H264Choice>& codec;
  std::optional<uint8_t> playout_delay;
};

// Lines [start, end) are the section of the video track.
void finish_video_section(std::vector<std::string>& lines, std::size_t start, std::size_t end,
                          const VideoSection& v) {
  bool has_msid = false;
  const std::string fmtp_prefix =
      v.codec ? "a=fmtp:" + std::to_string(v.codec->payload_type) + " " : "";
  for (std::size_t j = start; j < end; ++j) {
    // Every source of the section (the track's and its retransmission source).
    if (auto m = lines[j].find(" msid:");
        lines[j].rfind("a=ssrc:", 0) == 0 && m != std::string::npos) {
      lines[j] = lines[j].substr(0, m) + " msid:" + v.wanted;
    }
    if (lines[j].rfind("a=msid:", 0) == 0) {
      lines[j] = "a=msid:" + v.wanted;
      has_msid = true;
    }
    if (v.codec && lines[j].rfind(fmtp_prefix, 0) == 0) {
      lines[j] = fmtp_prefix +
                 (v.codec->level_asymmetry_allowed ? "level-asymmetry-allowed=1;" : "") +
                 "packetization-mode=1;profile-level-id=" + v.codec->profile_level_id;
    }
  }
  if (v.playout_delay) {
    const std::string extmap =
        "a=extmap:" + std::to_string(*v.playout_delay) + " " + std::string(kPlayoutDelayUri);
    const bool answered = std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(start),
                                      lines.begin() + static_cast<std::ptrdiff_t>(end),
                                      [&](const std::string& l) { return l == extmap; });
    if (!answered) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), extmap);
  }
  if (!has_msid)
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), "a=msid:" + v.wanted);
}

}  // namespace

std::string finish_answer(std::string_view sdp, uint32_t ssrc, std::string_view stream_id,
                          std::string_view track_id, const std::optional<H264Choice>& codec,
                          std::optional<uint8_t> playout_delay) {
  const VideoSection video{"a=ssrc:" + std::to_string(ssrc) + " msid:",
                           std::string(stream_id) + " " + std::string(track_id), codec,
                           playout_delay};
  std::vector<std::string> lines = split_lines(sdp);
  set_max_message_size(lines);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= lines.size(); ++i) {
    if (i == lines.size() || (i > start && lines[i].rfind("m=", 0) == 0)) {
      bool ours =
          std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(start),
                      lines.begin() + static_cast<std::ptrdiff_t>(i),
                      [&](const std::string& l) { return l.rfind(video.ssrc_prefix, 0) == 0; });
      if (ours) {
        finish_video_section(lines, start, i, video);
        break;
      }
      start = i;
    }
  }
  std::string out;
  for (const auto& l : lines) {
    if (l.empty()) continue;
    out += l;
    out += "\r\n";
  }
  return out;
}

}  // namespace nivra::remote::sdp
