// An outgoing message as the page gives it and the service receives it. The service's JSON
// has a fixed key order, and the optional keys are left out (not sent as "", false or null)
// when they are empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/ops/args.h"

namespace orvy::shell::ops {

// The GIF the user picked; all six keys are always written.
struct GifPick {
  std::string url;
  std::string mp4;
  std::string webp;
  int64_t width = 0;
  int64_t height = 0;
  std::string title;
};

struct OutPoll {
  std::vector<std::string> options;  // written as a list, never null
  bool multi = false;                // left out when false
};

struct OutMessage {
  std::string content;  // always written, also when empty
  std::optional<GifPick> gif;
  std::optional<OutPoll> poll;
  std::string sticker_id;
  std::string gift_id;
  std::string thread_id;       // a reply in a thread
  bool also_in_channel = false;  // a thread reply also shown in the channel
  std::string reply_to;        // the message replied to
  bool reply_mention = false;  // the reply mentions its author
  std::string title;           // a forum post's title
  std::vector<std::string> tag_ids;  // a forum post's tags
  std::string nonce;           // the page's mark to match the message's echo
};

Json ToJson(const GifPick& gif);
Json ToJson(const OutPoll& poll);
Json ToJson(const OutMessage& message);

// The message's text fields of a multipart post (a message with files, a voice message):
// "content" always; "thread_id" with "also_in_channel", and "reply_to" with
// "reply_mention", when set; "title" when set; "tag_ids" joined with "," when not empty.
// The GIF, poll, sticker, gift and nonce are not part of the form.
std::map<std::string, std::string> Fields(const OutMessage& message);

// Keys the page sends that are not ours are ignored; a key of ours with a value of the
// wrong type is an error naming the key. A missing key, or null, is the empty value.
template <>
struct PageType<GifPick> {
  static constexpr std::string_view kName = "GifPick";
  static Result<GifPick> Read(const Json& v);
};
template <>
struct PageType<OutPoll> {
  static constexpr std::string_view kName = "OutPoll";
  static Result<OutPoll> Read(const Json& v);
};
template <>
struct PageType<OutMessage> {
  static constexpr std::string_view kName = "OutMessage";
  static Result<OutMessage> Read(const Json& v);
};

}  // namespace orvy::shell::ops
