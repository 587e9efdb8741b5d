// A screen-cast producer for the portal tests: a PipeWire video source that drives itself at
// a frame rate and draws the known moving pattern (moving_pattern.h). There is no session
// manager in the tests, so it also links its output to every video input stream that shows
// up asking for this node, as the desktop's session manager would link the portal's
// consumer.
//   pw_pattern WIDTH HEIGHT FPS bgrx|rgbx [crop]
// With "crop" it sends as GNOME sends a window: the whole canvas, black, with the pattern
// drawn in a rectangle that moves and changes size (CropAt), named in each buffer's crop
// region; a while without a region (the pattern over the whole canvas) is part of the round.
// Prints "node ID" once its node exists; ends on SIGTERM or SIGINT.
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/portal/moving_pattern.h"

namespace {

// Runs a PipeWire video stream and the linking for it on one main loop, with every callback
// sharing one Producer. A timer triggers the stream while it is streaming, and OnProcess then
// fills one buffer and queues it. Registry and node-info events fill maps of ports, node classes
// and targets, and OnState supplies this stream's own node id. These facts come in no fixed order,
// so each handler that learns one calls TryLink, which links whatever has become complete. Proxies
// and the stream have to go before the core connection, and main tears them down in that order.
struct Port {
  uint32_t node = 0;
  bool out = false;
};

struct Producer {
  pw_main_loop* main = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  pw_stream* stream = nullptr;
  spa_source* timer = nullptr;
  spa_hook stream_hook{}, registry_hook{};
  int width = 0, height = 0, fps = 30;
  bool rgb = false;
  bool crop = false;
  uint32_t frame = 0;
  // SPA_ID_INVALID until OnState learns the id; TryLink does nothing before that.
  uint32_t node = SPA_ID_INVALID;
  // Set once the id is printed, so that later pauses and restarts do not print it again.
  bool told = false;
  std::map<uint32_t, Port> ports;
  std::map<uint32_t, std::string> node_class;
  std::map<uint32_t, std::string> node_target;                  // what each node asks to be linked to
  std::set<uint32_t> linked;                                    // input ports
  std::map<uint32_t, std::unique_ptr<struct Watched>> watched;  // input streams' nodes
  // Held until main destroys them on the way out.
  std::vector<pw_proxy*> links;
};

// Can be called at any time and as often as wanted: it returns early while this node's id or
// output port is unknown, and skips input ports already in `linked`. The target is compared as
// text with the decimal node id, so a node whose target is still unknown, or empty, does not
// match.
void TryLink(Producer& p) {
  if (p.node == SPA_ID_INVALID) return;
  uint32_t mine = SPA_ID_INVALID;
  for (auto& [id, port] : p.ports) {
    if (port.node == p.node && port.out) mine = id;
  }
  if (mine == SPA_ID_INVALID) return;
  for (auto& [id, port] : p.ports) {
    if (port.out || p.linked.count(id)) continue;
    auto cls = p.node_class.find(port.node);
    // rfind with position 0 is a prefix test, so a class with a longer ending after
    // "Stream/Input/Video" passes too.
    if (cls == p.node_class.end() || cls->second.rfind("Stream/Input/Video", 0) != 0) continue;
    // As a session manager: only a stream that asks for this node.
    if (p.node_target[port.node] != std::to_string(p.node)) continue;
    pw_properties* props = pw_properties_new(nullptr, nullptr);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", p.node);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", mine);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", port.node);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", id);
    auto* link = static_cast<pw_proxy*>(
        pw_core_create_object(p.core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    if (link) p.links.push_back(link);
    // Marked even when no link proxy came back, so a port gets one attempt; OnGlobalRemove clears
    // the mark when the port goes.
    p.linked.insert(id);
  }
}

// Owns one bound node proxy and the listener on it. The hook is tied into the proxy's listener
// list by address, so the object stays at one place on the heap, and the hook comes off before the
// proxy is destroyed.
struct Watched {
  ~Watched() {
    if (proxy == nullptr) return;
    spa_hook_remove(&hook);
    pw_proxy_destroy(proxy);
  }
  Producer* p = nullptr;
  uint32_t id = 0;
  pw_proxy* proxy = nullptr;
  spa_hook hook{};
};

// May run again when the node's info changes; the stored target is then replaced. A missing target
// is stored as an empty string, which equals no node id.
void OnNodeInfo(void* data, const pw_node_info* info) {
  auto& w = *static_cast<Watched*>(data);
  if (info == nullptr || info->props == nullptr) return;
  const char* target = spa_dict_lookup(info->props, PW_KEY_TARGET_OBJECT);
  if (target == nullptr) target = spa_dict_lookup(info->props, "node.target");
  w.p->node_target[w.id] = target ? target : "";
  TryLink(*w.p);
}

// Binds the node so that its info events reach OnNodeInfo. The raw pointer given to the listener
// stays good after the move into the map, since only the unique_ptr moves, not the object. If the
// bind fails nothing is stored, and the destructor finds a null proxy and returns.
void Watch(Producer& p, uint32_t id) {
  static const pw_node_events events = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.info = OnNodeInfo;
    return e;
  }();
  auto w = std::make_unique<Watched>();
  w->p = &p;
  w->id = id;
  w->proxy = static_cast<pw_proxy*>(pw_registry_bind(p.registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
  if (w->proxy == nullptr) return;
  // The hook is removed by the destructor, only once it was added.
  pw_proxy_add_object_listener(w->proxy, &w->hook, &events, w.get());
  p.watched[id] = std::move(w);
}

// Runs for objects that existed before the registry was bound as well as for new ones. A port may
// be announced before or after the facts about its node, so both kinds end in TryLink.
void OnGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  auto& p = *static_cast<Producer*>(data);
  if (props == nullptr) return;
  if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    const char* node = spa_dict_lookup(props, PW_KEY_NODE_ID);
    const char* dir = spa_dict_lookup(props, PW_KEY_PORT_DIRECTION);
    if (node == nullptr || dir == nullptr) return;
    p.ports[id] = Port{static_cast<uint32_t>(std::strtoul(node, nullptr, 10)), std::strcmp(dir, "out") == 0};
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    const char* cls = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    p.node_class[id] = cls ? cls : "";
    // The global's properties leave the target out: the node's own info has it.
    if (p.node_class[id].rfind("Stream/Input/Video", 0) == 0) Watch(p, id);

  } else {
    return;
  }
  TryLink(p);
}

// Ports and nodes share one id space, so the id is erased from every map without asking its kind;
// absent keys do no harm. PipeWire can give a freed id to a new object, which must not inherit the
// old class, target or linked mark. Erasing from `watched` also drops the listener and the proxy.
void OnGlobalRemove(void* data, uint32_t id) {
  auto& p = *static_cast<Producer*>(data);
  p.ports.erase(id);
  p.node_class.erase(id);
  p.node_target.erase(id);
  p.watched.erase(id);
  p.linked.erase(id);
}

void OnState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto& p = *static_cast<Producer*>(data);
  if (state == PW_STREAM_STATE_ERROR) {
    std::fprintf(stderr, "pw_pattern: %s\n", error ? error : "stream error");
    pw_main_loop_quit(p.main);
    return;
  }
  if ((state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) && !p.told) {
    p.node = pw_stream_get_node_id(p.stream);
    // `told` stays false here, so the next change to paused or streaming tries again.
    if (p.node == SPA_ID_INVALID) return;
    p.told = true;
    std::printf("node %u\n", p.node);
    // Output to a pipe is buffered in full, so without the flush a waiting parent would not see
    // the line.
    std::fflush(stdout);
    TryLink(p);
  }
}

// Answers the agreed format with the buffers wanted for it. A null param means the format was
// cleared, and needs no answer.
void OnParam(void* data, uint32_t id, const spa_pod* param) {
  auto& p = *static_cast<Producer*>(data);
  if (param == nullptr || id != SPA_PARAM_Format) return;
  uint8_t space[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(space, sizeof space);
  const spa_pod* params[2];
  // Asks for 4 buffers, accepting 2 to 8, each one block of tightly packed 4-byte pixels. For
  // 640x480 that is a stride of 2560 and a size of 1,228,800 bytes, the same size OnProcess checks
  // for before drawing.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(p.width * 4 * p.height),
      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(p.width * 4), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  // The crop region goes out only to a consumer that asks for it too.
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
  pw_stream_update_params(p.stream, params, p.crop ? 2 : 1);
}

// Fills one buffer per trigger. `frame` goes up only when a picture is drawn, so a cycle with no
// free buffer skips no step of the pattern. A dequeued buffer is queued again on every path, or
// the stream would run out of them.
void OnProcess(void* data) {
  auto& p = *static_cast<Producer*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(p.stream);
  if (b == nullptr) return;
  spa_data& d = b->buffer->datas[0];
  const int stride = p.width * 4;
  if (d.data != nullptr && d.maxsize >= uint32_t(stride * p.height)) {
    auto* px = static_cast<uint8_t*>(d.data);
    if (p.crop) {
      // Uses the same frame number as the DrawPattern call below, which increments it only
      // afterwards, so region and picture agree.
      const orvy::testing::CropRect r = orvy::testing::CropAt(p.frame, p.width, p.height);
      auto* region = static_cast<spa_meta_region*>(
          spa_buffer_find_meta_data(b->buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
      // Null when the consumer did not negotiate the crop metadata. Otherwise it is written for
      // every frame, also when the width is 0, because a reused buffer still carries the region of
      // an earlier frame.
      if (region != nullptr) {
        region->region.position = SPA_POINT(r.x, r.y);
        region->region.size = SPA_RECTANGLE(uint32_t(r.width), uint32_t(r.height));
      }
      if (r.width > 0) {
        // The rectangle moves and buffers are reused, so the old pattern would otherwise show
        // outside the new one.
        std::memset(px, 0, size_t(stride) * p.height);
        // Starts at the rectangle's top left pixel but keeps the canvas stride. With a 640-wide
        // canvas and a rectangle at x 10, y 2, that is 2 * 2560 + 10 * 4 = 5160 bytes in.
        orvy::testing::DrawPattern(px + size_t(r.y) * stride + size_t(r.x) * 4, r.width, r.height, stride, p.frame++,
                                   p.rgb);
      } else {
        orvy::testing::DrawPattern(px, p.width, p.height, stride, p.frame++, p.rgb);
      }
    } else {
      orvy::testing::DrawPattern(px, p.width, p.height, stride, p.frame++, p.rgb);
    }
    d.chunk->offset = 0;
    d.chunk->size = uint32_t(stride * p.height);
    d.chunk->stride = stride;
  }
  pw_stream_queue_buffer(p.stream, b);
}

// The stream is its own driver, so this trigger is what leads to OnProcess.
void OnTimer(void* data, uint64_t) {
  auto& p = *static_cast<Producer*>(data);
  if (pw_stream_get_state(p.stream, nullptr) == PW_STREAM_STATE_STREAMING) pw_stream_trigger_process(p.stream);
}

// Called by the loop as an ordinary event, not inside an asynchronous signal handler; main then
// goes on to its teardown.
void OnSignal(void* data, int) { pw_main_loop_quit(static_cast<Producer*>(data)->main); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::strcmp(argv[5], "crop") == 0)) {
    std::fprintf(stderr, "usage: pw_pattern WIDTH HEIGHT FPS bgrx|rgbx [crop]\n");
    return 2;
  }
  pw_init(&argc, &argv);
  Producer p;
  p.width = std::atoi(argv[1]);
  p.height = std::atoi(argv[2]);
  // atoi gives 0 for text that is not a number, and the timer interval below divides by this.
  p.fps = std::max(1, std::atoi(argv[3]));
  p.rgb = std::strcmp(argv[4], "rgbx") == 0;
  p.crop = argc == 6;
  p.main = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(p.main);
  pw_loop_add_signal(loop, SIGTERM, OnSignal, &p);
  pw_loop_add_signal(loop, SIGINT, OnSignal, &p);
  pw_context* context = pw_context_new(loop, nullptr, 0);
  p.core = pw_context_connect(context, nullptr, 0);
  if (p.core == nullptr) {
    std::fprintf(stderr, "pw_pattern: cannot connect to PipeWire\n");
    return 1;
  }
  // Static because the listener keeps a pointer to the table rather than a copy.
  static const pw_registry_events registry_events = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = OnGlobal;
    e.global_remove = OnGlobalRemove;
    return e;
  }();
  p.registry = pw_core_get_registry(p.core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(p.registry, &p.registry_hook, &registry_events, &p);

  static const pw_stream_events stream_events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = OnState;
    e.param_changed = OnParam;
    e.process = OnProcess;
    return e;
  }();
  p.stream = pw_stream_new(p.core, "orvy-test-screen",
                           pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video", nullptr));
  pw_stream_add_listener(p.stream, &p.stream_hook, &stream_events, &p);
  uint8_t space[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(space, sizeof space);
  spa_rectangle size{uint32_t(p.width), uint32_t(p.height)};
  spa_fraction rate{uint32_t(p.fps), 1};
  const spa_pod* params[1];
  // Offers a single format, size and rate with no ranges, so a consumer either takes exactly this
  // or negotiation fails.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(p.rgb ? SPA_VIDEO_FORMAT_RGBx : SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size,
      SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
  // DRIVER lets OnTimer start each cycle, and MAP_BUFFERS gives OnProcess a pointer it can write
  // through. AUTOCONNECT is left out, since TryLink makes the links.
  pw_stream_connect(p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  p.timer = pw_loop_add_timer(loop, OnTimer, &p);
  // The first shot is 1 ns away because a zero time would disarm the timer. At 30 fps the interval
  // is 33,333,333 ns.
  timespec first{0, 1}, every{0, long(1'000'000'000 / p.fps)};
  pw_loop_update_timer(loop, p.timer, &first, &every, false);

  pw_main_loop_run(p.main);

  for (pw_proxy* link : p.links) pw_proxy_destroy(link);
  // Done by hand while the core is still connected: left to Producer's destructor, the proxies
  // would be destroyed after the connection and the library were gone.
  p.watched.clear();
  pw_stream_destroy(p.stream);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(p.registry));
  pw_core_disconnect(p.core);
  pw_context_destroy(context);
  pw_main_loop_destroy(p.main);
  pw_deinit();
  return 0;
}
