// libgstprendle.so: the cube-net transition as the GStreamer element `prendle`, a video aggregator
// with two inputs. sink_0 is clip A (the picture at progress 0), sink_1 clip B (at progress 1).
//
// Inputs of any raw format and size arrive converted, and scaled to the output's size, by the base
// class's convert pads; the output is RGBA (or RGBx) or BGR, the layouts the effect reads and
// writes in place. The output size and frame rate are the largest of the inputs' unless downstream
// caps fix them. A clip without a frame for an output frame (its pad not linked, not started yet or at its
// end) is black; a pad's repeat-after-eos holds its last frame instead.
//
// The transition's position: with `duration` > 0 it follows the output's running time, 0 before
// `offset`, 1 from `offset + duration` on and linear between, so a gst-launch-1.0 line animates
// it; with `duration` 0 (the default) it is the `progress` property, which applications set or
// drive with a control source. The running time wins while `duration` is set.
//
// Threads: aggregate_frames runs on the aggregator's source pad thread, one frame at a time, so
// the element's one effect instance is called one frame at a time. Properties may be set from any
// thread; each frame reads them once, under the object lock.

#include <gst/gst.h>
#include <gst/video/gstvideoaggregator.h>
#include <gst/video/video.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "plugin/instance.h"
#include "prendle/vfx.h"

GST_DEBUG_CATEGORY_STATIC(gst_prendle_debug);
#define GST_CAT_DEFAULT gst_prendle_debug

namespace {

// The effect's sides: 1 to 16384 pixels.
constexpr int kMaxSide = 16384;

enum Property {
  kPropDirection = 1, kPropReverse, kPropAntialias, kPropProgress, kPropOffset, kPropDuration, kPropDetail
};

// What the streaming thread keeps between frames: rows in the effect's layout when a frame's own
// rows are laid out otherwise, and a black clip A for when sink_0 has no frame.
struct Scratch {
  std::vector<uint8_t> a, b, out, black;
};

}  // namespace

G_BEGIN_DECLS

#define GST_TYPE_PRENDLE_PAD (gst_prendle_pad_get_type())
G_DECLARE_FINAL_TYPE(GstPrendlePad, gst_prendle_pad, GST, PRENDLE_PAD, GstVideoAggregatorConvertPad)

#define GST_TYPE_PRENDLE (gst_prendle_get_type())
G_DECLARE_FINAL_TYPE(GstPrendle, gst_prendle, GST, PRENDLE, GstVideoAggregator)

G_END_DECLS

// A sink pad: converts its clip to the output's format and scales it to the output's size.
struct _GstPrendlePad {
  GstVideoAggregatorConvertPad parent;
};

G_DEFINE_TYPE(GstPrendlePad, gst_prendle_pad, GST_TYPE_VIDEO_AGGREGATOR_CONVERT_PAD)

struct _GstPrendle {
  GstVideoAggregator parent;

  // Properties, under the object lock.
  int direction;  // index into vxDirectionNames
  gboolean reverse;
  gboolean antialias;
  gboolean detail;
  gdouble progress;
  guint64 offset;    // ns of running time
  guint64 duration;  // ns; 0: `progress` is used

  // The streaming thread's own.
  prendle::Instance* instance;
  Scratch* scratch;
};

static void gst_prendle_child_proxy_init(gpointer g_iface, gpointer iface_data);

// A child proxy of its pads, so that gst-launch-1.0 lines set pad properties
// (`prendle name=t sink_1::repeat-after-eos=true`).
G_DEFINE_TYPE_WITH_CODE(GstPrendle, gst_prendle, GST_TYPE_VIDEO_AGGREGATOR,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_CHILD_PROXY, gst_prendle_child_proxy_init))

// ---- pads

// The base class converts to the output's format at the pad's own size; the effect needs both
// clips at the output's size.
static void gst_prendle_pad_create_conversion_info(GstVideoAggregatorConvertPad* pad, GstVideoAggregator* agg,
                                                   GstVideoInfo* conversion_info) {
  GST_VIDEO_AGGREGATOR_CONVERT_PAD_CLASS(gst_prendle_pad_parent_class)
      ->create_conversion_info(pad, agg, conversion_info);
  if (!conversion_info->finfo || GST_VIDEO_INFO_FORMAT(conversion_info) == GST_VIDEO_FORMAT_UNKNOWN) return;
  const int width = GST_VIDEO_INFO_WIDTH(&agg->info);
  const int height = GST_VIDEO_INFO_HEIGHT(&agg->info);
  if (width <= 0 || height <= 0) return;
  if (GST_VIDEO_INFO_WIDTH(conversion_info) == width && GST_VIDEO_INFO_HEIGHT(conversion_info) == height) return;
  // A fresh info for the new size (its strides and plane offsets follow), with everything else
  // of the wanted one.
  GstVideoInfo sized;
  gst_video_info_set_interlaced_format(&sized, GST_VIDEO_INFO_FORMAT(conversion_info),
                                       GST_VIDEO_INFO_INTERLACE_MODE(conversion_info), width, height);
  sized.chroma_site = conversion_info->chroma_site;
  sized.colorimetry = conversion_info->colorimetry;
  sized.par_n = GST_VIDEO_INFO_PAR_N(&agg->info);
  sized.par_d = GST_VIDEO_INFO_PAR_D(&agg->info);
  sized.fps_n = conversion_info->fps_n;
  sized.fps_d = conversion_info->fps_d;
  sized.flags = conversion_info->flags;
  *conversion_info = sized;
}

static void gst_prendle_pad_class_init(GstPrendlePadClass* klass) {
  GST_VIDEO_AGGREGATOR_CONVERT_PAD_CLASS(klass)->create_conversion_info = gst_prendle_pad_create_conversion_info;
}

static void gst_prendle_pad_init(GstPrendlePad*) {}

// ---- the element

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("video/x-raw, format = (string) { RGBA, RGBx, BGR }, "
                                            "width = (int) [ 1, 16384 ], height = (int) [ 1, 16384 ], "
                                            "framerate = (fraction) [ 0/1, 2147483647/1 ]"));

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE(GST_VIDEO_FORMATS_ALL)));

static const char* const kPadNames[2] = {"sink_0", "sink_1"};

static bool HasPad(GstElement* element, const char* name) {
  GstPad* pad = gst_element_get_static_pad(element, name);
  if (!pad) return false;
  gst_object_unref(pad);
  return true;
}

// Only sink_0 and sink_1: a request for another name, or for a third pad, is refused.
static GstPad* gst_prendle_request_new_pad(GstElement* element, GstPadTemplate* templ, const gchar* req_name,
                                           const GstCaps* caps) {
  const char* name = nullptr;
  if (req_name) {
    for (const char* n : kPadNames)
      if (std::strcmp(req_name, n) == 0) name = n;
    if (!name) {
      GST_WARNING_OBJECT(element, "no pad %s: the inputs are sink_0 (clip A) and sink_1 (clip B)", req_name);
      return nullptr;
    }
    if (HasPad(element, name)) {
      GST_WARNING_OBJECT(element, "%s is already in use", name);
      return nullptr;
    }
  } else {
    for (const char* n : kPadNames)
      if (!name && !HasPad(element, n)) name = n;
    if (!name) {
      GST_WARNING_OBJECT(element, "both inputs (sink_0 and sink_1) are in use");
      return nullptr;
    }
  }
  GstPad* pad = GST_ELEMENT_CLASS(gst_prendle_parent_class)->request_new_pad(element, templ, name, caps);
  if (pad) gst_child_proxy_child_added(GST_CHILD_PROXY(element), G_OBJECT(pad), GST_OBJECT_NAME(pad));
  return pad;
}

static void gst_prendle_release_pad(GstElement* element, GstPad* pad) {
  gst_child_proxy_child_removed(GST_CHILD_PROXY(element), G_OBJECT(pad), GST_OBJECT_NAME(pad));
  GST_ELEMENT_CLASS(gst_prendle_parent_class)->release_pad(element, pad);
}

static GObject* gst_prendle_child_proxy_get_child_by_index(GstChildProxy* proxy, guint index) {
  GST_OBJECT_LOCK(proxy);
  auto* pad = static_cast<GObject*>(g_list_nth_data(GST_ELEMENT_CAST(proxy)->sinkpads, index));
  if (pad) g_object_ref(pad);
  GST_OBJECT_UNLOCK(proxy);
  return pad;
}

static guint gst_prendle_child_proxy_get_children_count(GstChildProxy* proxy) {
  GST_OBJECT_LOCK(proxy);
  const guint count = GST_ELEMENT_CAST(proxy)->numsinkpads;
  GST_OBJECT_UNLOCK(proxy);
  return count;
}

static void gst_prendle_child_proxy_init(gpointer g_iface, gpointer) {
  auto* iface = static_cast<GstChildProxyInterface*>(g_iface);
  iface->get_child_by_index = gst_prendle_child_proxy_get_child_by_index;
  iface->get_children_count = gst_prendle_child_proxy_get_children_count;
}

// Every raw format and size, at any frame rate: the pads convert and scale whatever arrives. The base
// class would offer the inputs only formats without alpha when the output has none (BGR), though a
// clip's alpha is never read anyway.
static gboolean gst_prendle_sink_query(GstAggregator* agg, GstAggregatorPad* pad, GstQuery* query) {
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_CAPS: {
      GstCaps* filter = nullptr;
      gst_query_parse_caps(query, &filter);
      GstCaps* caps = gst_pad_get_pad_template_caps(GST_PAD(pad));
      if (filter) {
        GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
      }
      gst_query_set_caps_result(query, caps);
      gst_caps_unref(caps);
      return TRUE;
    }
    case GST_QUERY_ACCEPT_CAPS: {
      GstCaps* caps = nullptr;
      gst_query_parse_accept_caps(query, &caps);
      GstCaps* templ = gst_pad_get_pad_template_caps(GST_PAD(pad));
      gst_query_set_accept_caps_result(query, gst_caps_is_subset(caps, templ));
      gst_caps_unref(templ);
      return TRUE;
    }
    default:
      return GST_AGGREGATOR_CLASS(gst_prendle_parent_class)->sink_query(agg, pad, query);
  }
}

// The picture of a pad's frame in the effect's rows (rowBytes each, no padding but the layout's):
// the frame's own memory when its rows are laid out so, otherwise a copy in `scratch`.
static const uint8_t* EffectRows(const GstVideoFrame* frame, size_t rowBytes, int height,
                                 std::vector<uint8_t>& scratch) {
  const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0));
  const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0);
  if (stride > 0 && static_cast<size_t>(stride) == rowBytes) return data;
  scratch.resize(rowBytes * height);
  for (int y = 0; y < height; ++y)
    std::memcpy(scratch.data() + rowBytes * y, data + static_cast<ptrdiff_t>(stride) * y, rowBytes);
  return scratch.data();
}

// The transition's position for an output frame starting at `running` ns of running time.
static double TimelineProgress(guint64 running, guint64 offset, guint64 duration) {
  if (running <= offset) return 0.0;
  const guint64 into = running - offset;
  if (into >= duration) return 1.0;
  return static_cast<double>(into) / static_cast<double>(duration);
}

static GstFlowReturn gst_prendle_aggregate_frames(GstVideoAggregator* vagg, GstBuffer* outbuf) {
  GstPrendle* self = GST_PRENDLE(vagg);
  const GstVideoInfo* info = &vagg->info;
  const int width = GST_VIDEO_INFO_WIDTH(info);
  const int height = GST_VIDEO_INFO_HEIGHT(info);
  const GstVideoFormat format = GST_VIDEO_INFO_FORMAT(info);
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide ||
      (format != GST_VIDEO_FORMAT_RGBA && format != GST_VIDEO_FORMAT_RGBx && format != GST_VIDEO_FORMAT_BGR)) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, (nullptr), ("cannot render %dx%d %s", width, height,
                                                        gst_video_format_to_string(format)));
    return GST_FLOW_NOT_NEGOTIATED;
  }
  // RGBx is RGBA whose fourth byte means nothing: the effect writes 255 there and never reads it.
  const prendle::Layout layout = format == GST_VIDEO_FORMAT_BGR ? prendle::Layout::kBgr24 : prendle::Layout::kRgba32;
  const size_t rowBytes = layout == prendle::Layout::kRgba32 ? static_cast<size_t>(width) * 4
                                                             : static_cast<size_t>(vxFrameStride(width));

  if (!self->instance) {
    self->instance = prendle::CreateInstance();
    if (!self->instance) {
      GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("Not enough memory for the effect"), (nullptr));
      return GST_FLOW_ERROR;
    }
  }
  Scratch& scratch = *self->scratch;

  // The frame's time: control sources see stream time, offset and duration count running time.
  GstSegment* segment = &GST_AGGREGATOR_PAD(GST_AGGREGATOR(vagg)->srcpad)->segment;
  const GstClockTime pts = GST_BUFFER_PTS(outbuf);
  guint64 running = GST_CLOCK_TIME_NONE;
  if (GST_CLOCK_TIME_IS_VALID(pts)) {
    const GstClockTime stream = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, pts);
    if (GST_CLOCK_TIME_IS_VALID(stream)) gst_object_sync_values(GST_OBJECT(self), stream);
    running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, pts);
  }

  prendle::Settings settings;
  double progress;
  GstVideoFrame* frames[2] = {nullptr, nullptr};
  GST_OBJECT_LOCK(self);
  settings.directionFlags = vxDirectionNames[self->direction].flags;
  settings.reverse = self->reverse;
  settings.antialias = self->antialias;
  settings.detail = self->detail;
  if (self->duration > 0 && GST_CLOCK_TIME_IS_VALID(running))
    progress = TimelineProgress(running, self->offset, self->duration);
  else
    progress = self->progress;
  for (GList* l = GST_ELEMENT(self)->sinkpads; l; l = l->next) {
    auto* pad = GST_VIDEO_AGGREGATOR_PAD(l->data);
    for (int i = 0; i < 2; ++i)
      if (std::strcmp(GST_OBJECT_NAME(pad), kPadNames[i]) == 0) frames[i] = gst_video_aggregator_pad_get_prepared_frame(pad);
  }
  GST_OBJECT_UNLOCK(self);

  GST_LOG_OBJECT(self, "frame at %" GST_TIME_FORMAT " running time: progress %f, A %s, B %s", GST_TIME_ARGS(running),
                 progress, frames[0] ? "present" : "black", frames[1] ? "present" : "black");

  prendle::Frame frame;
  frame.width = width;
  frame.height = height;
  const uint8_t* clips[2] = {nullptr, nullptr};
  try {
    for (int i = 0; i < 2; ++i) {
      const GstVideoFrame* f = frames[i];
      if (!f) continue;
      if (GST_VIDEO_FRAME_WIDTH(f) != width || GST_VIDEO_FRAME_HEIGHT(f) != height ||
          GST_VIDEO_FRAME_FORMAT(f) != format) {
        GST_WARNING_OBJECT(self, "%s: a %dx%d %s frame for %dx%d %s output, taken as black", kPadNames[i],
                           GST_VIDEO_FRAME_WIDTH(f), GST_VIDEO_FRAME_HEIGHT(f),
                           gst_video_format_to_string(GST_VIDEO_FRAME_FORMAT(f)), width, height,
                           gst_video_format_to_string(format));
        continue;
      }
      clips[i] = EffectRows(f, rowBytes, height, i == 0 ? scratch.a : scratch.b);
    }
    // The effect needs a clip A inside the transition; a missing one is black, as a missing B is.
    if (!clips[0]) {
      scratch.black.assign(rowBytes * height, 0);
      clips[0] = scratch.black.data();
    }
  } catch (const std::bad_alloc&) {
    GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("Not enough memory for a frame"), (nullptr));
    return GST_FLOW_ERROR;
  }
  frame.a = clips[0];
  frame.b = clips[1];

  GstVideoFrame out;
  if (!gst_video_frame_map(&out, info, outbuf, GST_MAP_WRITE)) {
    GST_ELEMENT_ERROR(self, RESOURCE, WRITE, (nullptr), ("cannot map the output buffer"));
    return GST_FLOW_ERROR;
  }
  auto* outData = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&out, 0));
  const int outStride = GST_VIDEO_FRAME_PLANE_STRIDE(&out, 0);
  const bool inPlace = outStride > 0 && static_cast<size_t>(outStride) == rowBytes;
  if (inPlace) {
    frame.out = outData;
  } else {
    try {
      scratch.out.resize(rowBytes * height);
    } catch (const std::bad_alloc&) {
      gst_video_frame_unmap(&out);
      GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("Not enough memory for a frame"), (nullptr));
      return GST_FLOW_ERROR;
    }
    frame.out = scratch.out.data();
  }

  if (prendle::ApplyInstance(self->instance, settings, progress, frame, layout) != 1) {
    // The effect could not make this frame (memory short): the nearer clip stands in for it, a
    // copy that needs no renderer, and the next frame renders as usual.
    GST_WARNING_OBJECT(self, "the effect could not render the frame at progress %f; showing the nearer clip",
                       progress);
    prendle::ApplyInstance(self->instance, settings, prendle::ClampProgress(progress) < 0.5f ? 0.0 : 1.0, frame,
                           layout);
  }
  if (!inPlace)
    for (int y = 0; y < height; ++y)
      std::memcpy(outData + static_cast<ptrdiff_t>(outStride) * y, frame.out + rowBytes * y, rowBytes);
  gst_video_frame_unmap(&out);
  return GST_FLOW_OK;
}

static void gst_prendle_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec) {
  GstPrendle* self = GST_PRENDLE(object);
  GST_OBJECT_LOCK(self);
  switch (prop_id) {
    case kPropDirection: {
      const char* text = g_value_get_string(value);
      const int index = vxDirectionFromText(text);
      if (index >= 0) {
        self->direction = index;
      } else {
        GST_WARNING_OBJECT(self, "unknown direction '%s', using %s (the directions: up, down, left, right, up-left, "
                           "up-right, down-left, down-right, or 0 to 7)",
                           text ? text : "(null)", vxDirectionNames[VX_DIRECTION_DEFAULT].name);
        self->direction = VX_DIRECTION_DEFAULT;
      }
      break;
    }
    case kPropReverse:
      self->reverse = g_value_get_boolean(value);
      break;
    case kPropAntialias:
      self->antialias = g_value_get_boolean(value);
      break;
    case kPropDetail:
      self->detail = g_value_get_boolean(value);
      break;
    case kPropProgress:
      self->progress = g_value_get_double(value);
      break;
    case kPropOffset:
      self->offset = g_value_get_uint64(value);
      break;
    case kPropDuration:
      self->duration = g_value_get_uint64(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
}

static void gst_prendle_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec) {
  GstPrendle* self = GST_PRENDLE(object);
  GST_OBJECT_LOCK(self);
  switch (prop_id) {
    case kPropDirection:
      g_value_set_string(value, vxDirectionNames[self->direction].name);
      break;
    case kPropReverse:
      g_value_set_boolean(value, self->reverse);
      break;
    case kPropAntialias:
      g_value_set_boolean(value, self->antialias);
      break;
    case kPropDetail:
      g_value_set_boolean(value, self->detail);
      break;
    case kPropProgress:
      g_value_set_double(value, self->progress);
      break;
    case kPropOffset:
      g_value_set_uint64(value, self->offset);
      break;
    case kPropDuration:
      g_value_set_uint64(value, self->duration);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
}

static void gst_prendle_finalize(GObject* object) {
  GstPrendle* self = GST_PRENDLE(object);
  prendle::DestroyInstance(self->instance);
  self->instance = nullptr;
  delete self->scratch;
  self->scratch = nullptr;
  G_OBJECT_CLASS(gst_prendle_parent_class)->finalize(object);
}

static void gst_prendle_class_init(GstPrendleClass* klass) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  GstVideoAggregatorClass* vagg_class = GST_VIDEO_AGGREGATOR_CLASS(klass);

  gobject_class->set_property = gst_prendle_set_property;
  gobject_class->get_property = gst_prendle_get_property;
  gobject_class->finalize = gst_prendle_finalize;

  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
  g_object_class_install_property(
      gobject_class, kPropDirection,
      g_param_spec_string("direction", "Direction",
                          "Where the box flies off: up, down, left, right, up-left, up-right, down-left, down-right "
                          "(or 0 to 7); case, spaces, '-' and '_' do not matter, anything else means down-right",
                          vxDirectionNames[VX_DIRECTION_DEFAULT].name, flags));
  g_object_class_install_property(
      gobject_class, kPropReverse,
      g_param_spec_boolean("reverse", "Reverse", "Swap the clips and run the effect backwards", FALSE, flags));
  g_object_class_install_property(
      gobject_class, kPropAntialias,
      g_param_spec_boolean("antialias", "Antialias", "Smooth edges: eight passes averaged (about eight times slower)",
                           FALSE, flags));
  g_object_class_install_property(
      gobject_class, kPropDetail,
      g_param_spec_boolean("detail", "Detail",
                           "A sharper box: clip A's texture matched to the frame (2048 texels at 1080p, 4096 at 4K) "
                           "instead of at most 512, for more work and memory (about 34 MB at 1080p, 134 MB at 4K)",
                           FALSE, flags));
  g_object_class_install_property(
      gobject_class, kPropProgress,
      g_param_spec_double("progress", "Progress",
                          "Position in the transition, 0 shows sink_0 (clip A), 1 sink_1 (clip B); used while "
                          "duration is 0 (animate it with a control source)",
                          0.0, 1.0, 0.0, static_cast<GParamFlags>(flags | GST_PARAM_CONTROLLABLE)));
  g_object_class_install_property(
      gobject_class, kPropOffset,
      g_param_spec_uint64("offset", "Offset",
                          "Running time in nanoseconds at which the transition starts (with duration > 0)", 0,
                          G_MAXUINT64, 0, flags));
  g_object_class_install_property(
      gobject_class, kPropDuration,
      g_param_spec_uint64("duration", "Duration",
                          "Length of the transition in nanoseconds of running time; 0 uses the progress property "
                          "instead",
                          0, G_MAXUINT64, 0, flags));

  gst_element_class_add_static_pad_template_with_gtype(element_class, &src_template, GST_TYPE_AGGREGATOR_PAD);
  gst_element_class_add_static_pad_template_with_gtype(element_class, &sink_template, GST_TYPE_PRENDLE_PAD);
  element_class->request_new_pad = gst_prendle_request_new_pad;
  element_class->release_pad = gst_prendle_release_pad;
  gst_element_class_set_static_metadata(
      element_class, "prendle cube-net transition", "Filter/Editor/Video/Compositor",
      "Folds clip A (sink_0) into a box that flies off, uncovering clip B (sink_1)", "prendle developers");

  GST_AGGREGATOR_CLASS(klass)->sink_query = gst_prendle_sink_query;
  vagg_class->aggregate_frames = gst_prendle_aggregate_frames;
  gst_type_mark_as_plugin_api(GST_TYPE_PRENDLE_PAD, static_cast<GstPluginAPIFlags>(0));
}

static void gst_prendle_init(GstPrendle* self) {
  self->direction = VX_DIRECTION_DEFAULT;
  self->reverse = FALSE;
  self->antialias = FALSE;
  self->detail = FALSE;
  self->progress = 0.0;
  self->offset = 0;
  self->duration = 0;
  self->instance = nullptr;
  self->scratch = new (std::nothrow) Scratch;
  if (!self->scratch) g_error("prendle: out of memory");
}

static gboolean plugin_init(GstPlugin* plugin) {
  GST_DEBUG_CATEGORY_INIT(gst_prendle_debug, "prendle", 0, "prendle cube-net transition");
  return gst_element_register(plugin, "prendle", GST_RANK_NONE, GST_TYPE_PRENDLE);
}

#define PACKAGE "prendle"

#ifndef PRENDLE_VERSION
#define PRENDLE_VERSION "0"
#endif

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, prendle, "The prendle cube-net transition", plugin_init,
                  PRENDLE_VERSION, GST_LICENSE_UNKNOWN, "prendle", "prendle")
