// The page's operations for features this system does not have: the in-game overlay,
// starting with the system, the Broadcast noise filter and restarting as administrator. They
// answer at once; the overlay's settings are still kept in app.json and its room in the
// follower's record, and the Broadcast check still tells the engine that no other program
// cleans the microphone.
#include <limits>

#include "shell/app.h"
#include "shell/operations.h"

namespace orvy::shell {

namespace {

// These defaults are what a key missing from the page's object ends up as. Nothing is merged with
// the stored settings: {"on": true} alone also sends empty texts and opacity 0 to the record's
// setters, which tidy them. A page that wants to change one setting must send all four.
struct OverlaySettings {
  bool on = false;
  std::string who, names;
  int64_t opacity = 0;
};

// Reads one key of a page object: absent or null leaves the field as it is, another type
// fails with what it must be.
Status Take(const Json& o, const char* key, bool& into) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return Ok();
  // The error says only what the value must be. The operation that called the reader adds its own
  // name and the argument through ops::ArgError.
  if (!it->is_boolean()) return ops::MustBe(std::string("an object whose \"") + key + "\" is a boolean");
  into = it->get<bool>();
  return Ok();
}
Status Take(const Json& o, const char* key, std::string& into) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return Ok();
  if (!it->is_string()) return ops::MustBe(std::string("an object whose \"") + key + "\" is a text");
  into = it->get<std::string>();
  return Ok();
}
Status Take(const Json& o, const char* key, int64_t& into) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return Ok();
  // Unsigned is tested first because the library's is_number_integer() is true for unsigned values
  // too, and a large one read as int64_t would turn negative. 9223372036854775808, one above the
  // maximum, is stored as 9223372036854775807 instead. A number with a fraction part, even 50.0,
  // matches neither branch and fails.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    into = v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(v);
  } else if (it->is_number_integer()) {
    into = it->get<int64_t>();
  } else {
    return ops::MustBe(std::string("an object whose \"") + key + "\" is an integer");
  }
  return Ok();
}

// The first key of a wrong type ends the reading with its error, so a caller gets either complete
// settings or none. Keys not named here are ignored.
Result<OverlaySettings> ReadSettings(const Json& v) {
  if (!v.is_object()) return ops::MustBe("an object");
  OverlaySettings s;
  ORVY_TRY(Take(v, "on", s.on));
  ORVY_TRY(Take(v, "who", s.who));
  ORVY_TRY(Take(v, "names", s.names));
  ORVY_TRY(Take(v, "opacity", s.opacity));
  return s;
}

// One bad person refuses the whole room, so a partly read list never reaches the follower. A
// missing or null list is accepted and leaves people as a new OverlayRoom has it.
Result<OverlayRoom> ReadRoom(const Json& v) {
  if (!v.is_object()) return ops::MustBe("an object");
  OverlayRoom room;
  ORVY_TRY(Take(v, "channel_id", room.channel_id));
  ORVY_TRY(Take(v, "me", room.me));
  auto people = v.find("people");
  if (people == v.end() || people->is_null()) return room;
  if (!people->is_array()) return ops::MustBe("an object whose \"people\" is a list");
  for (const Json& item : *people) {
    if (!item.is_object()) return ops::MustBe("an object whose \"people\" are objects");
    OverlayPerson p;
    // Each entry pairs a key of the page's object with the address of the field it fills. Only the
    // first entry spells out std::pair, and the others take their type from it, so a new text
    // field needs just one more pair. Fields of another type need a list of their own, as the
    // booleans have below.
    for (auto [key, field] : {std::pair{"id", &p.id}, {"name", &p.name}, {"initials", &p.initials},
                              {"color", &p.color}, {"ink", &p.ink}, {"avatar", &p.avatar}}) {
      ORVY_TRY(Take(item, key, *field));
    }
    for (auto [key, field] : {std::pair{"muted", &p.muted}, {"server_muted", &p.server_muted},
                              {"deafened", &p.deafened}, {"live", &p.live}, {"watching", &p.watching}}) {
      ORVY_TRY(Take(item, key, *field));
    }
    // The move comes after both loops because their pairs point into p.
    room.people.push_back(std::move(p));
  }
  return room;
}

// The stored settings, tidied by the record's readers.
Json SettingsJson(const AppPrefs& p) {
  // These are the same four keys that ReadSettings takes, so the two must change together for the
  // page to be able to send back what it was given.
  return Json{{"on", p.Overlay()}, {"who", p.OverlayWho()}, {"names", p.OverlayNames()}, {"opacity", p.OverlayOpacity()}};
}

// An operation that only refuses, after counting its arguments.
void AddRefusal(Operations& ops, const char* name, size_t count, const char* args, const char* text) {
  // The stored operation keeps name and text as bare pointers, so both must live as long as ops
  // does; string literals do. args is only copied into the help text here and may be
  // shorter-lived.
  ops.Add(
      name,
      [name, count, text](App&, const Json& a) -> Result<std::string> {
        // A wrong count gets the argument error instead of the refusal: "OpenBroadcast" called
        // with one argument never reaches text.
        ORVY_TRY(WantArgs(name, a, count));
        return Error(text);
      },
      {std::string("args: ") + args, "nothing on this system", std::string("always fails with \"") + text + "\""});
}

}  // namespace

void AddFixedOperations(Operations& ops) {
  ops.Add(
      "OverlaySupported",
      [](App&, const Json& args) -> Result<std::string> {
        ORVY_TRY(WantArgs("OverlaySupported", args, 0));
        // A result is JSON text, so this is the literal false and not a quoted string. Operations
        // without a result return an empty string.
        return std::string("false");
      },
      {"args: none", "whether this system has an in-game overlay", "result: false"});
  ops.Add(
      "OverlaySettings",
      [](App& app, const Json& args) -> Result<std::string> {
        ORVY_TRY(WantArgs("OverlaySettings", args, 0));
        return JsonText(SettingsJson(LoadPrefs(app.prefs())));
      },
      {"args: none", "the overlay's settings in app.json, tidied",
       "result: {\"on\", \"who\": \"speaking\" | \"all\", \"names\": \"speaking\" | \"never\" | \"always\", "
       "\"opacity\": 10 to 100}"});
  ops.Add(
      "SetOverlaySettings",
      [](App& app, const Json& args) -> Result<std::string> {
        ORVY_TRY(WantArgs("SetOverlaySettings", args, 1));
        Result<OverlaySettings> s = ReadSettings(args[0]);
        // Leaving here, before UpdatePrefs, means a value of the wrong type changes nothing in the
        // stored settings.
        if (!s.ok()) return ops::ArgError("SetOverlaySettings", 0, "settings", s.error());
        // The record's setters tidy: "all" and "always" are never stored, the opacity is
        // clamped; the other keys of the file stay.
        UpdatePrefs(app.prefs(), [&s](AppPrefs& p) {
          p.SetOverlay(s->on);
          p.SetOverlayWho(s->who);
          p.SetOverlayNames(s->names);
          p.SetOverlayOpacity(s->opacity);
        });
        return std::string();
      },
      {"args: settings (OverlaySettings)", "tidies and stores the overlay's settings in app.json", "result: none"});
  ops.Add(
      "SetOverlayRoom",
      [](App& app, const Json& args) -> Result<std::string> {
        ORVY_TRY(WantArgs("SetOverlayRoom", args, 1));
        Result<OverlayRoom> room = ReadRoom(args[0]);
        if (!room.ok()) return ops::ArgError("SetOverlayRoom", 0, "room", room.error());
        // The room is complete at this point and is moved out, so it must not be read afterwards.
        app.follower().SetOverlayRoom(std::move(*room));
        return std::string();
      },
      {"args: room (OverlayRoom)", "keeps the room in the voice follower's record", "result: none"});
  // The count has to match the listed arguments, here four, as nothing derives one from the other.
  // Their types are not looked at.
  AddRefusal(ops, "OverlayPreview", 4, "settings, room, speaking (list of texts), scale (number)",
             "this system has no in-game overlay");
  ops.Add(
      "Autostart",
      [](App&, const Json& args) -> Result<std::string> {
        ORVY_TRY(WantArgs("Autostart", args, 0));
        return JsonText(Json{{"supported", false}, {"on", false}});
      },
      {"args: none", "starting with the system", "result: {\"supported\": false, \"on\": false}"});
  AddRefusal(ops, "SetAutostart", 1, "on (boolean)", "starting with the system is Windows-only");
  ops.Add(
      "NoiseBroadcast",
      [](App& app, const Json& args) -> Result<std::string> {
        ORVY_TRY(WantArgs("NoiseBroadcast", args, 0));
        // This reads like a query but goes through a reset on App, whose return value is the whole
        // answer. Answering with a constant instead would lose that effect.
        return JsonText(app.ResetBroadcast());
      },
      {"args: none", "the Broadcast noise filter: none here; the engine's own suppression stays on",
       "result: {\"installed\", \"running\", \"cleaning\", \"mic\", \"on_its_mic\", \"cleaned\"}, all false, "
       "\"mic\" empty"});
  AddRefusal(ops, "OpenBroadcast", 0, "none", "NVIDIA Broadcast is for Windows");
  AddRefusal(ops, "RestartAsAdmin", 0, "none", "restarting as administrator is a Windows matter");
}

}  // namespace orvy::shell
