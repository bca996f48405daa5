// The element as an application uses it, for the GStreamer element test (the plug-in is found
// through GST_PLUGIN_PATH):
//   prendle_gst_app control OUT           50 RGBA frames of 160x120 at 25 per second, `progress`
//                                         driven by a linear control source from 0 at 0 s to 1 at
//                                         2^31 ns (so frame k is at k * 40 ms / 2^31 ns exactly)
//   prendle_gst_app padded A B OUT        the frames of raw RGBA files A and B (160x120, 50 each)
//                                         pushed with rows padded by 64 bytes (a video meta gives
//                                         the stride), transition from 400 ms for 1 s, up-left
//   prendle_gst_app padded-output OUT     the same transition of two test pictures (smpte75 and
//                                         ball) into output buffers whose rows are padded: downstream
//                                         offers a pool with padding and takes the video meta
//   prendle_gst_app events                the events the element sends before, among and after
//                                         its buffers, checked in order (nothing written)
// The others write the element's raw RGBA output to OUT in packed rows.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/controller/gstdirectcontrolbinding.h>
#include <gst/controller/gstinterpolationcontrolsource.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 160, kHeight = 120, kFrames = 50;
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 4;
constexpr GstClockTime kFrameTime = GST_SECOND / 25;
const char* const kClip = "video/x-raw,format=RGBA,width=160,height=120,framerate=25/1";

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "prendle_gst_app: %s\n", message.c_str());
  std::exit(2);
}

GstElement* Launch(const std::string& description) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (!pipeline || error) Die(std::string("cannot make the pipeline: ") + (error ? error->message : "?"));
  return pipeline;
}

// Plays the pipeline to its end; an error on the bus is fatal.
void Play(GstElement* pipeline, const std::vector<std::vector<uint8_t>>* clips = nullptr) {
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) Die("cannot play");
  if (clips) {
    // Each frame in a buffer whose rows are 64 bytes longer than the picture's.
    const int stride = kWidth * 4 + 64;
    for (int c = 0; c < 2; ++c) {
      GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), c == 0 ? "a" : "b");
      for (int k = 0; k < kFrames; ++k) {
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, static_cast<size_t>(stride) * kHeight, nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        std::memset(map.data, 0x77, map.size);  // padding the element must not read
        for (int y = 0; y < kHeight; ++y)
          std::memcpy(map.data + static_cast<size_t>(stride) * y, (*clips)[c].data() + kFrameBytes * k + kWidth * 4 * y,
                      kWidth * 4);
        gst_buffer_unmap(buffer, &map);
        gsize offsets[GST_VIDEO_MAX_PLANES] = {0};
        gint strides[GST_VIDEO_MAX_PLANES] = {stride};
        gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_RGBA, kWidth, kHeight, 1,
                                       offsets, strides);
        GST_BUFFER_PTS(buffer) = kFrameTime * k;
        GST_BUFFER_DURATION(buffer) = kFrameTime;
        if (gst_app_src_push_buffer(GST_APP_SRC(src), buffer) != GST_FLOW_OK) Die("cannot push a frame");
      }
      gst_app_src_end_of_stream(GST_APP_SRC(src));
      gst_object_unref(src);
    }
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                   static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (!message) Die("the pipeline did not end within 60 s");
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    Die(std::string("pipeline error: ") + error->message);
  }
  gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

std::vector<uint8_t> ReadClip(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() != kFrameBytes * kFrames) Die(std::string(path) + ": not 50 frames of 160x120 RGBA");
  return data;
}

// Answers the allocation query in downstream's place (appsink answers none): a pool whose buffers
// have rows 32 pixels longer than the picture's, and the video meta that tells their stride.
GstPadProbeReturn OfferPaddedPool(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_query_parse_allocation(query, &caps, nullptr);
  GstVideoInfo vinfo;
  if (!caps || !gst_video_info_from_caps(&vinfo, caps)) return GST_PAD_PROBE_OK;
  GstBufferPool* pool = gst_video_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(pool);
  gst_buffer_pool_config_set_params(config, caps, static_cast<guint>(vinfo.size), 0, 0);
  gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
  gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT);
  GstVideoAlignment align;
  gst_video_alignment_reset(&align);
  align.padding_right = 32;
  gst_buffer_pool_config_set_video_alignment(config, &align);
  if (!gst_buffer_pool_set_config(pool, config)) Die("the padded pool takes no configuration");
  while (gst_query_get_n_allocation_pools(query) > 0) gst_query_remove_nth_allocation_pool(query, 0);
  gst_query_add_allocation_pool(query, pool, static_cast<guint>(vinfo.size), 0, 0);
  gst_object_unref(pool);
  if (!gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr))
    gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  return GST_PAD_PROBE_HANDLED;
}

// Pulls every frame from the appsink `out` and writes its picture in packed rows.
void PullFrames(GstElement* pipeline, const char* path) {
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  std::ofstream file(path, std::ios::binary);
  int padded = 0, frames = 0;
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstVideoInfo vinfo;
    GstVideoFrame frame;
    if (!gst_video_info_from_caps(&vinfo, gst_sample_get_caps(sample)) ||
        !gst_video_frame_map(&frame, &vinfo, gst_sample_get_buffer(sample), GST_MAP_READ))
      Die("cannot map an output frame");
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    padded += stride != kWidth * 4;
    ++frames;
    for (int y = 0; y < kHeight; ++y)
      file.write(static_cast<const char*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) + static_cast<ptrdiff_t>(stride) * y,
                 kWidth * 4);
    gst_video_frame_unmap(&frame);
    gst_sample_unref(sample);
  }
  gst_object_unref(sink);
  if (!file) Die(std::string("cannot write ") + path);
  if (padded != frames) Die(std::to_string(frames - padded) + " of " + std::to_string(frames) + " frames had packed rows");
}

// What leaves the element's source pad, one letter each: t stream-start, c caps, s segment,
// b buffer, e EOS; other events are left out.
GstPadProbeReturn Record(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* seen = static_cast<std::string*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    if (seen->empty() || seen->back() != 'b') *seen += 'b';
    return GST_PAD_PROBE_OK;
  }
  switch (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info))) {
    case GST_EVENT_STREAM_START: *seen += 't'; break;
    case GST_EVENT_CAPS: *seen += 'c'; break;
    case GST_EVENT_SEGMENT: *seen += 's'; break;
    case GST_EVENT_EOS: *seen += 'e'; break;
    default: break;
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "control" && argc == 3) {
    const std::string clip = std::string(" num-buffers=50 ! ") + kClip;
    GstElement* pipeline =
        Launch(std::string("prendle name=m ! video/x-raw,format=RGBA ! filesink location=\"") + argv[2] +
               "\" videotestsrc pattern=smpte75" + clip + " ! m.sink_0 videotestsrc pattern=ball" + clip + " ! m.sink_1");
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), "m");
    GstControlSource* source = gst_interpolation_control_source_new();
    g_object_set(source, "mode", GST_INTERPOLATION_MODE_LINEAR, nullptr);
    auto* values = GST_TIMED_VALUE_CONTROL_SOURCE(source);
    gst_timed_value_control_source_set(values, 0, 0.0);
    gst_timed_value_control_source_set(values, GstClockTime{1} << 31, 1.0);
    if (!gst_object_add_control_binding(GST_OBJECT(element), gst_direct_control_binding_new(GST_OBJECT(element), "progress", source)))
      Die("progress takes no control binding");
    gst_object_unref(source);
    gst_object_unref(element);
    Play(pipeline);
    return 0;
  }
  if (mode == "padded" && argc == 5) {
    const std::vector<std::vector<uint8_t>> clips = {ReadClip(argv[2]), ReadClip(argv[3])};
    const std::string src = std::string(" format=time max-bytes=0 caps=\"") + kClip + "\" ! ";
    GstElement* pipeline = Launch(
        std::string("prendle name=m offset=400000000 duration=1000000000 direction=up-left ! "
                    "video/x-raw,format=RGBA ! filesink location=\"") +
        argv[4] + "\" appsrc name=a" + src + "m.sink_0 appsrc name=b" + src + "m.sink_1");
    Play(pipeline, &clips);
    return 0;
  }
  if (mode == "padded-output" && argc == 3) {
    const std::string clip = std::string(" num-buffers=50 ! ") + kClip;
    GstElement* pipeline = Launch(
        "prendle name=m offset=400000000 duration=1000000000 direction=up-left ! video/x-raw,format=RGBA ! "
        "appsink name=out sync=false max-buffers=0 videotestsrc pattern=smpte75" + clip +
        " ! m.sink_0 videotestsrc pattern=ball" + clip + " ! m.sink_1");
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), "m");
    GstPad* src = gst_element_get_static_pad(element, "src");
    gst_pad_add_probe(src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM | GST_PAD_PROBE_TYPE_PUSH),
                      OfferPaddedPool, nullptr, nullptr);
    gst_object_unref(src);
    gst_object_unref(element);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) Die("cannot play");
    PullFrames(pipeline, argv[2]);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return 0;
  }
  if (mode == "events" && argc == 2) {
    const std::string clip = std::string(" num-buffers=10 ! ") + kClip;
    GstElement* pipeline = Launch("prendle name=m ! fakesink videotestsrc pattern=smpte75" + clip +
                                  " ! m.sink_0 videotestsrc pattern=ball" + clip + " ! m.sink_1");
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), "m");
    GstPad* src = gst_element_get_static_pad(element, "src");
    std::string seen;
    gst_pad_add_probe(src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      Record, &seen, nullptr);
    gst_object_unref(src);
    gst_object_unref(element);
    Play(pipeline);
    // Buffers come in one run; the muxers need stream-start, caps and segment before them (caps and
    // segment may come again before the first buffer).
    const bool ordered = seen.size() >= 5 && seen.front() == 't' && seen.compare(seen.size() - 2, 2, "be") == 0 &&
                         seen.find_first_not_of("cs", 1) == seen.size() - 2 && seen.find('c') < seen.rfind('s');
    if (!ordered)
      Die("the element sent " + seen + " (t stream-start, c caps, s segment, b buffers, e EOS), not tcsbe");
    return 0;
  }
  Die("usage: control OUT | padded A B OUT | padded-output OUT | events");
}
