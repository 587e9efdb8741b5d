// The user's own profile and its pictures, notes on other users, per-community nicknames
// and avatars, flairs, badges, custom emoji and stickers, the shop and the inventory, the paid
// plan and the bought currency, gifts, purchases and withdrawals, creator payouts, and the
// administrators' prices, flames and gifts. What the user owns is whatever the service
// answers: nothing here keeps billing state or gates by plan.
#include "core/core.h"
#include "core/escape.h"
#include "shell/ops/binder.h"
#include "shell/ops/rest_row.h"

namespace orvy::shell::ops {

namespace {

// The page passes arguments by position, so the order inside a row's first braces is part of the
// contract with it: swapping two of them breaks callers even though the request looks the same. A
// name in braces in a route is the name of the argument that fills it, so the two are renamed
// together.
void AddProfile(Registry& r) {
  const std::string g = "/api/v1/guilds/{guild}";
  // The page's object is the body itself; it is not wrapped under a "profile" key, as
  // Object({F("profile")}) would do.
  r.Add(Compile(Rest("SaveProfile", {Obj("profile")}, "PATCH", "/api/v1/me").Whole("profile").Answer()));
  r.Add(Compile(Rest("SetPresenceMode", {Text("mode")}, "PUT", "/api/v1/me/presence").Object({F("mode")}).None()));
  r.Add(Compile(Rest("ClearAvatar", {}, "DELETE", "/api/v1/me/avatar").Answer()));
  r.Add(Compile(Rest("SetBanner", {Picture("picture")}, "PUT", "/api/v1/me/banner").PictureBody("picture").Answer()));
  r.Add(Compile(Rest("ClearBanner", {}, "DELETE", "/api/v1/me/banner").Answer()));
  // The note has no Omit mark, so an empty one is still sent as "note": "" rather than left out.
  r.Add(Compile(
      Rest("SetNote", {Id("user"), Text("note")}, "PUT", "/api/v1/users/{user}/note").Object({F("note")}).Answer()));
  // The user's own nickname in the community: the route names no user. SetMemberNick below takes
  // the user in its route and has no result, so the page gets null from it and the service's
  // answer from this one.
  r.Add(
      Compile(Rest("SetGuildNick", {Id("guild"), Text("nick")}, "PATCH", g + "/profile").Object({F("nick")}).Answer()));
  r.Add(Compile(Rest("SetGuildAvatar", {Id("guild"), Picture("picture")}, "PUT", g + "/profile/avatar")
                    .PictureBody("picture")
                    .Answer()));
  r.Add(Compile(Rest("ClearGuildAvatar", {Id("guild")}, "DELETE", g + "/profile/avatar").Answer()));
  r.Add(Compile(Rest("SetMemberNick", {Id("guild"), Id("user"), Text("nick")}, "PATCH", g + "/members/{user}")
                    .Object({F("nick")})
                    .None()));
}

// One multipart form: the texts, then the picture and, when there is one, its still; each
// part decoded by the Core before anything is sent.
Result<RawJSON> CreateFlair(const Context& c, const std::string& guild, const std::string& kind,
                            const std::string& name, const std::string& spec, const std::string& image,
                            const std::string& still) {
  // This path is put together by hand, not from a route with placeholders, so the id is escaped
  // here; a "/" in it would otherwise start a new path segment. An empty guild gives
  // /api/v1/me/flairs, and "42" gives /api/v1/guilds/42/flairs.
  std::string path =
      guild.empty() ? "/api/v1/me/flairs" : "/api/v1/guilds/" + core::EscapePathSegment(guild) + "/flairs";
  // The image part is added even when its text is empty; only the still depends on being given.
  std::vector<core::FilePart> parts = {{.name = "image", .mime = "", .b64 = image, .field = "image"}};
  if (!still.empty()) parts.push_back({.name = "still", .mime = "", .b64 = still, .field = "still"});
  // The three texts go as fields even when empty. The Core is used without a null check, so the
  // Context must have it set before this operation is called.
  return AsAnswer(c.core->PostMultipart(path, {{"kind", kind}, {"name", name}, {"spec", spec}}, parts));
}

// CreateFlair is the one binder in this group, because its path depends on an argument and its
// second file is optional; the others are plain table rows.
void AddFlairsBadgesEmoji(Registry& r) {
  const std::string stickers = "/api/v1/guilds/{guild}/stickers";
  r.Add(Compile(Rest("MyFlairs", {}, "GET", "/api/v1/me/flairs").Answer()));
  // The spec is a JSON text or empty.
  r.Add(
      Bind("CreateFlair", {"guild", "kind", "name", "spec", "image", "still"},
           "multipart POST /api/v1/me/flairs (guild empty) or /api/v1/guilds/{guild}/flairs: fields kind, name, "
           "spec (also empty); file \"image\" (base64), then file \"still\" only when not empty; no content types",
           "answer",
           [](const Context& c, std::string guild, std::string kind, std::string name, std::string spec,
              std::string image, std::string still) { return CreateFlair(c, guild, kind, name, spec, image, still); }));
  // A flair is addressed by its own id alone, so the same row serves the user's flairs and a
  // community's.
  r.Add(Compile(Rest("DeleteFlair", {Id("flair")}, "DELETE", "/api/v1/flairs/{flair}").None()));
  r.Add(Compile(Rest("MyBadges", {}, "GET", "/api/v1/me/badges").Answer()));
  // "shown" is always a list, "pick" null unless one is given.
  r.Add(Compile(Rest("SetBadges", {Texts("shown"), Id("pick")}, "PATCH", "/api/v1/me/badges")
                    .Object({F("shown"), NullWhenEmpty("pick", "pick")})
                    .Answer()));
  r.Add(Compile(Rest("Badge", {Id("badge")}, "GET", "/api/v1/badges/{badge}").Answer()));
  // Both arguments end up in the path: badge "7" and number 12 ask for /api/v1/badges/7/awards/12.
  r.Add(Compile(
      Rest("BadgeAward", {Id("badge"), Int("number")}, "GET", "/api/v1/badges/{badge}/awards/{number}").Answer()));
  r.Add(Compile(Rest("SeeBadges", {Texts("ids")}, "POST", "/api/v1/me/badges/seen").Object({F("ids")}).None()));
  r.Add(Compile(Rest("BadgeKeys", {}, "GET", "/api/v1/badges/keys").Answer()));
  // The image goes inside the JSON as the page's text, undecoded.
  r.Add(Compile(Rest("CreateEmoji", {Id("guild"), Text("name"), Text("image")}, "POST", "/api/v1/guilds/{guild}/emojis")
                    .Object({F("name"), F("image")})
                    .Answer()));
  // Renaming and deleting an emoji need only its id, whereas the sticker rows below that change or
  // delete one also need the guild, since their route starts from it.
  r.Add(Compile(Rest("RenameEmoji", {Id("emoji"), Text("name")}, "PATCH", "/api/v1/emojis/{emoji}")
                    .Object({F("name")})
                    .Answer()));
  r.Add(Compile(Rest("DeleteEmoji", {Id("emoji")}, "DELETE", "/api/v1/emojis/{emoji}").None()));
  r.Add(Compile(Rest("Stickers", {Id("guild")}, "GET", stickers).Answer()));
  r.Add(Compile(Rest("MyStickers", {}, "GET", "/api/v1/me/stickers").Answer()));
  // As with an emoji, the image is a text inside the JSON and not a file part as in CreateFlair.
  r.Add(Compile(Rest("CreateSticker", {Id("guild"), Text("name"), Text("emoji"), Text("image")}, "POST", stickers)
                    .Object({F("name"), F("emoji"), F("image")})
                    .Answer()));
  // Name and emoji both go on each call, also when empty, so the page has to pass both even when
  // it changes one.
  r.Add(Compile(
      Rest("UpdateSticker", {Id("guild"), Id("sticker"), Text("name"), Text("emoji")}, "PATCH", stickers + "/{sticker}")
          .Object({F("name"), F("emoji")})
          .Answer()));
  r.Add(Compile(Rest("DeleteSticker", {Id("guild"), Id("sticker")}, "DELETE", stickers + "/{sticker}").None()));
}

void AddShopAndPlan(Registry& r) {
  // An empty kind is left out, and with no other parameter the path goes without a query.
  r.Add(Compile(Rest("Shop", {Text("kind")}, "GET", "/api/v1/shop/items")
                    .Query(QMark::when_any, {Q("kind", Omit::empty)})
                    .Answer()));
  r.Add(Compile(Rest("Inventory", {}, "GET", "/api/v1/me/inventory").Answer()));
  r.Add(Compile(Rest("GetItem", {Id("item")}, "POST", "/api/v1/shop/items/{item}/get").Answer()));
  r.Add(Compile(Rest("GetBundle", {Id("bundle")}, "POST", "/api/v1/shop/bundles/{bundle}/get").Answer()));
  // The page's "item" argument is sent under the key "item_id". The route is banner-item, apart
  // from the banner route that SetBanner and ClearBanner use for an uploaded picture.
  r.Add(Compile(
      Rest("WearBanner", {Id("item")}, "PUT", "/api/v1/me/banner-item").Object({F("item_id", "item")}).Answer()));
  // The zone goes also when empty.
  r.Add(Compile(
      Rest("PlanPrices", {Text("zone")}, "GET", "/api/v1/billing/prices").Query(QMark::always, {Q("zone")}).Answer()));
  // The body's order is not the argument order: the page gives the guild third, while "guild_id"
  // is written last and only when it is not empty. With guild "" the body holds just kind,
  // interval, zone and consent.
  r.Add(Compile(Rest("PlanCheckout", {Text("kind"), Text("interval"), Id("guild"), Text("zone"), Obj("consent")},
                     "POST", "/api/v1/billing/checkout")
                    .Object({F("kind"), F("interval"), F("zone"), F("consent"), F("guild_id", "guild", Omit::empty)})
                    .Answer()));
  r.Add(Compile(Rest("MyUvo", {}, "GET", "/api/v1/billing/uvo").Answer()));
  // Shares its path with MyUvo; only the method tells reading from changing. The switch goes in
  // both states, so false is sent as well.
  r.Add(Compile(Rest("UvoRenewal", {Bool("renew")}, "PUT", "/api/v1/billing/uvo").Object({F("renew")}).Answer()));
  r.Add(Compile(Rest("UvoCard", {}, "POST", "/api/v1/billing/uvo/card").Answer()));
  // The item id goes only into the path. The order object is passed on whole, without the id being
  // added to it; BundleCheckout does the same with its bundle.
  r.Add(Compile(Rest("ItemCheckout", {Id("item"), Obj("order")}, "POST", "/api/v1/shop/items/{item}/checkout")
                    .Whole("order")
                    .Answer()));
  r.Add(Compile(Rest("BundleCheckout", {Id("bundle"), Obj("order")}, "POST", "/api/v1/shop/bundles/{bundle}/checkout")
                    .Whole("order")
                    .Answer()));
  r.Add(Compile(Rest("SaleOffer", {Obj("offer")}, "POST", "/api/v1/billing/offer").Whole("offer").Answer()));
  r.Add(Compile(Rest("Purchases", {}, "GET", "/api/v1/billing/payments").Answer()));
  // The payment is named by the path and the withdrawal object is the entire body, so a key the
  // page adds to it reaches the service without a change here.
  r.Add(Compile(
      Rest("Withdraw", {Id("payment"), Obj("withdrawal")}, "POST", "/api/v1/billing/payments/{payment}/withdraw")
          .Whole("withdrawal")
          .Answer()));
  // Follows PlanCheckout in its guild rule: an empty guild leaves "guild_id" out, while an empty
  // zone is still sent.
  r.Add(Compile(
      Rest("IxoCheckout", {Int("quantity"), Id("guild"), Text("zone"), Obj("consent")}, "POST", "/api/v1/billing/ixo")
          .Object({F("quantity"), F("zone"), F("consent"), F("guild_id", "guild", Omit::empty)})
          .Answer()));
  r.Add(Compile(Rest("MyIxo", {}, "GET", "/api/v1/me/ixo").Answer()));
  r.Add(Compile(Rest("GuildIxo", {Id("guild")}, "GET", "/api/v1/guilds/{guild}/ixo").Answer()));
  // Uses the path GuildIxo reads from; here the guild is the receiver and the body carries only
  // the count.
  r.Add(Compile(Rest("GiveIxo", {Id("guild"), Int("count")}, "POST", "/api/v1/guilds/{guild}/ixo")
                    .Object({F("count")})
                    .Answer()));
  // No role: an empty object.
  r.Add(Compile(Rest("SetIxoRole", {Id("guild"), Id("role")}, "PUT", "/api/v1/guilds/{guild}/ixo-role")
                    .Object({F("role_id", "role", Omit::empty)})
                    .Answer()));
  r.Add(Compile(Rest("Gifts", {}, "GET", "/api/v1/me/gifts").Answer()));
  r.Add(Compile(Rest("ClaimGift", {Id("gift")}, "POST", "/api/v1/me/gifts/{gift}/claim").Answer()));
  r.Add(Compile(Rest("CreatorPayouts", {}, "POST", "/api/v1/creators/payouts").Answer()));
}

// Added unconditionally like the other groups, so these operations can be found by name whoever is
// signed in.
void AddPlanAdministration(Registry& r) {
  // The whole list goes in one PUT, not one request per flame.
  r.Add(Compile(Rest("AdminFlames", {Ints("flames")}, "PUT", "/api/v1/admin/flames").Object({F("flames")}).Answer()));
  r.Add(Compile(Rest("AdminGifts", {}, "GET", "/api/v1/admin/gifts").Answer()));
  // A gift of the plan (or not), an amount of the currency, and when the offer ends.
  r.Add(Compile(Rest("AdminCreateGift", {Bool("uvo"), Int("ixo"), Int("ends_at")}, "POST", "/api/v1/admin/gifts")
                    .Object({F("uvo"), F("ixo"), F("ends_at")})
                    .Answer()));
  r.Add(Compile(Rest("AdminWithdrawGift", {Id("gift")}, "DELETE", "/api/v1/admin/gifts/{gift}").Answer()));
  // The path is fixed, so kind, interval and currency in the body are what tell the service which
  // price the amount belongs to.
  r.Add(Compile(Rest("AdminPlanPrice", {Text("kind"), Text("interval"), Text("currency"), Int("amount")}, "PUT",
                     "/api/v1/admin/plan-prices")
                    .Object({F("kind"), F("interval"), F("currency"), F("amount")})
                    .Answer()));
}

}  // namespace

// The order of these calls does not matter, as the registry sorts by name. Names must differ
// across all groups of the program, though, since Add aborts on a repeated one.
void AddProfileOperations(Registry& r) {
  AddProfile(r);
  AddFlairsBadgesEmoji(r);
  AddShopAndPlan(r);
  AddPlanAdministration(r);
}

}  // namespace orvy::shell::ops
