/*
 * Decodes one sound stream of a media file and adds it, resampled to planar float and scaled by a
 * gain per sample, into buffers the caller owns. The constructor picks the stream and opens its
 * decoder; Start seeks and makes an empty queue; MixInto then has Fill run DecodeFrame until
 * enough samples wait, and takes them from the queue's front. The state between calls lives in
 * Decoder, so reading runs forward until the next Start. With sound present, Start must come
 * before MixInto, because the queue does not exist earlier.
 */
#include "audio_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "av_error.h"
#include "av_log.h"
#include "errors.h"

// Owns the FFmpeg objects. They stay null until Open, StartAt or DecodeFrame makes them, and the
// free calls accept null, so the destructor also cleans up after an Open that threw halfway.
struct AudioSource::Decoder {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwrContext* resampler = nullptr;
  AVAudioFifo* queue = nullptr;  // resampled samples not yet taken
  // The index among all the container's streams, not the number a user gives; -1 while none is
  // chosen.
  int streamIndex = -1;
  AVRational timeBase{1, 1};
  double originSeconds = 0;  // the clip's time 0: where its video starts
  AudioFormat out;
  // What the resampler was made for.
  int inRate = 0;
  int inFormat = -1;
  AVChannelLayout inLayout{};
  bool aligned = false;  // the first frame after Start has set where the queue begins
  double startSeconds = 0;
  int64_t dropSamples = 0;  // samples before the start, still to be thrown away
  // The decoder has been told that no more packets come, but it may still hand out frames it held
  // back.
  bool sentEnd = false;
  // Decoder and resampler are both drained; the queue may still hold samples to read.
  bool finished = false;
  std::vector<std::vector<float>> scratch;
  std::vector<float*> pointers;

  ~Decoder() {
    av_channel_layout_uninit(&inLayout);
    av_audio_fifo_free(queue);
    swr_free(&resampler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    WithoutAbort([this] { avcodec_free_context(&codec); });  // see WithoutAbort
    avformat_close_input(&format);
  }

  // Gives one pointer per channel to at least `count` floats. The next call may move or overwrite
  // the same buffers, and old contents are not cleared. The pointers are set anew each time
  // because DecodeFrame advances them.
  float** Scratch(int channels, int count) {
    scratch.resize(static_cast<size_t>(channels));
    pointers.resize(static_cast<size_t>(channels));
    for (int c = 0; c < channels; ++c) {
      if (scratch[c].size() < static_cast<size_t>(count)) scratch[c].resize(static_cast<size_t>(count));
      pointers[c] = scratch[c].data();
    }
    return pointers.data();
  }
};

AudioSource::AudioSource(const std::string& path, const std::string& label, std::optional<int> stream,
                         const std::string& option, bool strict)
    : path_(path), subject_("the sound of " + label + " (" + path + ")"), decoder_(std::make_unique<Decoder>()) {
  WhileDoing("opening", subject_.c_str(), [&] { Open(stream, option, strict); });
}

void AudioSource::Open(std::optional<int> wanted, const std::string& option, bool strict) {
  const std::string& path = path_;
  const char* subject = subject_.c_str();
  Decoder& d = *decoder_;
  // The pictures were opened already, so a failure here is one of the sound alone.
  int result = avformat_open_input(&d.format, path.c_str(), nullptr, nullptr);
  ThrowIfOutOfMemory(result, "opening", subject);
  if (result < 0) throw FileError(path, "cannot read its sound (" + AvErrorText(result) + ")");
  result = avformat_find_stream_info(d.format, nullptr);
  ThrowIfOutOfMemory(result, "opening", subject);
  if (result < 0) throw FileError(path, "cannot read its sound (" + AvErrorText(result) + ")");
  // Used only to find the clip's time 0; negative when there is no video.
  const int video = av_find_best_stream(d.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  // The sound streams in the file's order. FFmpeg's own choice weighs bit rates and decoded frames
  // too; a user expects the default one, or the first.
  std::vector<int> sounds;
  // A position in `sounds` is the user's number, its value the container's index: with video at 0
  // and sound at 1 and 2, `sounds` is {1, 2} and number 1 means stream 2.
  for (unsigned i = 0; i < d.format->nb_streams; ++i)
    if (d.format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) sounds.push_back(static_cast<int>(i));
  if (wanted && *wanted >= static_cast<int>(sounds.size()) && (strict || !sounds.empty())) {
    const int count = static_cast<int>(sounds.size());
    throw FileError(path, option + " " + std::to_string(*wanted) + ": it has " +
                              (count == 0   ? std::string("no sound stream")
                               : count == 1 ? std::string("one sound stream, number 0")
                                            : std::to_string(count) + " sound streams, numbered 0 " +
                                                  (count == 2 ? "and 1" : "to " + std::to_string(count - 1))));
  }
  if (sounds.empty()) return;  // no sound: silence
  d.streamIndex = sounds.front();
  if (wanted) {
    d.streamIndex = sounds[static_cast<size_t>(*wanted)];
  } else {
    for (const int index : sounds)
      if (d.format->streams[index]->disposition & AV_DISPOSITION_DEFAULT) {
        d.streamIndex = index;
        break;
      }
  }
  AVStream* stream = d.format->streams[d.streamIndex];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) {
    std::fprintf(stderr, "prendle: warning: %s: this FFmpeg cannot decode its sound; it is taken as silent\n", path.c_str());
    d.streamIndex = -1;
    return;
  }
  // The demuxer can then drop the other streams' packets itself; DecodeFrame still checks the
  // index of those it gets.
  for (unsigned i = 0; i < d.format->nb_streams; ++i)
    if (static_cast<int>(i) != d.streamIndex) d.format->streams[i]->discard = AVDISCARD_ALL;
  d.codec = avcodec_alloc_context3(codec);
  if (d.codec == nullptr) ThrowOutOfMemory("opening", subject);
  result = avcodec_parameters_to_context(d.codec, stream->codecpar);
  ThrowIfOutOfMemory(result, "opening", subject);
  if (result < 0)
    throw FileError(path, "cannot set up the decoder of its sound");
  {
    // A damaged sound header (Vorbis keeps its set-up there) costs the sound, not the run.
    AvLogCapture log;
    result = avcodec_open2(d.codec, codec, nullptr);
    ThrowIfOutOfMemory(result, "opening", subject);
    if (result < 0) {
      std::fprintf(stderr, "prendle: warning: %s: its sound cannot be decoded (%s); it is taken as silent\n", path.c_str(),
                   log.Reason(AvErrorText(result)).c_str());
      // hasSound_ is still false, so Start and MixInto return before they touch the unopened
      // decoder.
      return;
    }
  }
  d.packet = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (d.packet == nullptr || d.frame == nullptr) ThrowOutOfMemory("opening", subject);
  d.timeBase = stream->time_base;
  // A video start of 9000 ticks at 1/90000 s puts time 0 at 0.1 s of the file. Without a video
  // start time the sound's own is used, and without either the origin stays 0.
  if (video >= 0 && d.format->streams[video]->start_time != AV_NOPTS_VALUE)
    d.originSeconds = static_cast<double>(d.format->streams[video]->start_time) * av_q2d(d.format->streams[video]->time_base);
  else if (stream->start_time != AV_NOPTS_VALUE)
    d.originSeconds = static_cast<double>(stream->start_time) * av_q2d(stream->time_base);
  hasSound_ = true;
  sampleRate_ = d.codec->sample_rate;
  channels_ = d.codec->ch_layout.nb_channels;
  if (sampleRate_ <= 0 || channels_ <= 0) hasSound_ = false;
}

AudioSource::~AudioSource() = default;

void AudioSource::Start(const AudioFormat& format, double startSeconds) {
  if (!hasSound_) return;
  WhileDoing("decoding", subject_.c_str(), [&] { StartAt(format, startSeconds); });
}

// May be called again for another position or format: the progress flags are reset, and the queue,
// whose channel count is fixed when it is made, is replaced.
void AudioSource::StartAt(const AudioFormat& format, double startSeconds) {
  Decoder& d = *decoder_;
  d.out = format;
  d.startSeconds = startSeconds;
  d.aligned = false;
  d.dropSamples = 0;
  d.sentEnd = false;
  d.finished = false;
  // What the old resampler holds belongs to the old position and format. Left null, it makes
  // DecodeFrame build a new one at the next frame.
  swr_free(&d.resampler);
  av_audio_fifo_free(d.queue);
  // 4096 is only the first capacity; writing to the queue enlarges it as needed.
  d.queue = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, format.channels, 4096);
  if (d.queue == nullptr) ThrowOutOfMemory("decoding", subject_.c_str());
  // The seek counts in the sound stream's own ticks. Rounding down keeps the target from passing
  // the start: origin 0.5 s, start 2.0004 s and ticks of 1 ms give 2500.4, so 2500.
  const int64_t target = static_cast<int64_t>(std::floor((d.originSeconds + startSeconds) / av_q2d(d.timeBase)));
  // When the file cannot seek, decoding from where it is and dropping what lies before the start
  // reaches the same samples.
  const int sought = av_seek_frame(d.format, d.streamIndex, target, AVSEEK_FLAG_BACKWARD);
  ThrowIfOutOfMemory(sought, "decoding", subject_.c_str());
  // Without this, frames from the old position would come out first, and a decoder already drained
  // would take no new packets.
  if (sought >= 0) avcodec_flush_buffers(d.codec);
}

// Asks for a frame before feeding a packet, since one packet can yield several frames and one
// frame can need several packets. A true result means a frame was decoded, not that the queue
// grew: all its samples may lie before the start.
bool AudioSource::DecodeFrame() {
  Decoder& d = *decoder_;
  for (;;) {
    int result = avcodec_receive_frame(d.codec, d.frame);
    if (result == AVERROR_EOF) return false;
    if (result == 0) break;
    // Otherwise more input is needed, or a damaged packet cost its samples (not the run); a failed
    // allocation costs the run, as samples lost to it would be a gap in a sound that has none.
    ThrowIfOutOfMemory(result, "decoding", subject_.c_str());
    // Nothing is left to feed, so anything but a frame now means the end; going on would loop
    // forever.
    if (d.sentEnd) return false;
    result = av_read_frame(d.format, d.packet);
    ThrowIfOutOfMemory(result, "decoding", subject_.c_str());
    // Any other read error counts as the end of the file. The null packet switches the decoder to
    // draining, and the loop goes back for the frames it still holds.
    if (result < 0) {
      ThrowIfOutOfMemory(avcodec_send_packet(d.codec, nullptr), "decoding", subject_.c_str());
      d.sentEnd = true;
      continue;
    }
    if (d.packet->stream_index == d.streamIndex)
      ThrowIfOutOfMemory(avcodec_send_packet(d.codec, d.packet), "decoding", subject_.c_str());
    av_packet_unref(d.packet);
  }

  AVFrame* frame = d.frame;
  // The resampler needs a definite layout, so a frame with none, or an invalid one, gets the
  // default for its channel count. This copy has no destructor and must be released on each way
  // out, the throw below included.
  AVChannelLayout layout{};
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&frame->ch_layout) == 0)
    av_channel_layout_default(&layout, frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : channels_);
  else
    av_channel_layout_copy(&layout, &frame->ch_layout);
  if (d.resampler == nullptr || frame->sample_rate != d.inRate || frame->format != d.inFormat ||
      av_channel_layout_compare(&layout, &d.inLayout) != 0) {
    // A new resampler for the first frame or for a stream that changes its format midway.
    swr_free(&d.resampler);
    AVChannelLayout outLayout{};
    av_channel_layout_default(&outLayout, d.out.channels);
    int result = swr_alloc_set_opts2(&d.resampler, &outLayout, AV_SAMPLE_FMT_FLTP, d.out.sampleRate, &layout,
                                     static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&outLayout);
    if (result >= 0) result = swr_init(d.resampler);
    if (result < 0) {
      av_channel_layout_uninit(&layout);
      ThrowIfOutOfMemory(result, "resampling", subject_.c_str());
      throw FileError(path_, "cannot resample its sound (" + AvErrorText(result) + ")");
    }
    d.inRate = frame->sample_rate;
    d.inFormat = frame->format;
    av_channel_layout_uninit(&d.inLayout);
    av_channel_layout_copy(&d.inLayout, &layout);
  }
  av_channel_layout_uninit(&layout);

  if (!d.aligned) {
    // The queue begins at the clip's start time: silence before the first sample when the sound
    // starts later, and the samples before it dropped when the seek landed earlier.
    d.aligned = true;
    // Only the first frame after Start is placed by its timestamp; later ones simply follow it.
    // Without a timestamp it is taken to lie exactly at the start.
    const int64_t pts = frame->best_effort_timestamp;
    if (pts != AV_NOPTS_VALUE) {
      const double first = static_cast<double>(pts) * av_q2d(d.timeBase) - d.originSeconds;
      // In output samples. At 48000 Hz with a start of 2 s, a first frame at 1.99 s gives -480, so
      // 480 samples are dropped; one at 2.01 s gives 480 zeros.
      const int64_t offset = std::llround((first - d.startSeconds) * d.out.sampleRate);
      if (offset < 0) d.dropSamples = -offset;
      // Written in blocks so that a long gap needs no large buffer: 10000 samples go as 4096, 4096
      // and 1808.
      for (int64_t left = offset; left > 0;) {
        const int n = static_cast<int>(std::min<int64_t>(left, 4096));
        float** zeros = d.Scratch(d.out.channels, n);
        for (int c = 0; c < d.out.channels; ++c) std::fill(zeros[c], zeros[c] + n, 0.0f);
        if (av_audio_fifo_write(d.queue, reinterpret_cast<void**>(zeros), n) < n)
          ThrowOutOfMemory("decoding", subject_.c_str());
        left -= n;
      }
    }
  }
  // An upper bound that includes samples the resampler kept from earlier frames, so `got` may be
  // smaller.
  const int room = swr_get_out_samples(d.resampler, frame->nb_samples);
  float** converted = d.Scratch(d.out.channels, std::max(room, 1));
  const int got = swr_convert(d.resampler, reinterpret_cast<uint8_t**>(converted), room,
                              const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  av_frame_unref(frame);
  ThrowIfOutOfMemory(got, "resampling", subject_.c_str());
  if (got < 0) throw FileError(path_, "cannot resample its sound (" + AvErrorText(got) + ")");
  // The drop can span frames: with 3000 to drop and 1024 converted, nothing is queued and 1976
  // remain; with 480 to drop, 544 are queued.
  int skip = static_cast<int>(std::min<int64_t>(d.dropSamples, got));
  d.dropSamples -= skip;
  if (got > skip) {
    for (int c = 0; c < d.out.channels; ++c) converted[c] += skip;
    float** shifted = converted;
    if (av_audio_fifo_write(d.queue, reinterpret_cast<void**>(shifted), got - skip) < got - skip)
      ThrowOutOfMemory("decoding", subject_.c_str());
  }
  return true;
}

// May leave more than `count` in the queue, since whole frames are added; the surplus waits for
// the next call.
bool AudioSource::Fill(int count) {
  Decoder& d = *decoder_;
  while (av_audio_fifo_size(d.queue) < count && !d.finished) {
    if (!DecodeFrame()) {
      d.finished = true;
      // What the resampler still holds.
      if (d.resampler != nullptr) {
        // Rate conversion holds back a few samples until later input arrives. Null input makes it
        // give them up, so the sound's tail is not cut off.
        const int room = swr_get_out_samples(d.resampler, 0);
        if (room > 0) {
          float** rest = d.Scratch(d.out.channels, room);
          const int got = swr_convert(d.resampler, reinterpret_cast<uint8_t**>(rest), room, nullptr, 0);
          ThrowIfOutOfMemory(got, "resampling", subject_.c_str());
          if (got > 0 && av_audio_fifo_write(d.queue, reinterpret_cast<void**>(rest), got) < got)
            ThrowOutOfMemory("decoding", subject_.c_str());
        }
      }
    }
  }
  return av_audio_fifo_size(d.queue) >= count;
}

void AudioSource::MixInto(float* const* planes, int count, const float* gains) {
  if (!hasSound_ || count <= 0) return;
  WhileDoing("decoding", subject_.c_str(), [&] { Mix(planes, count, gains); });
}

void AudioSource::Mix(float* const* planes, int count, const float* gains) {
  Decoder& d = *decoder_;
  Fill(count);
  // At the end of the sound this can be less than `count`: with 700 samples left of 1920 asked
  // for, 700 are added and the other 1220 places keep what they held.
  const int available = std::min(count, av_audio_fifo_size(d.queue));
  if (available <= 0) return;
  float** samples = d.Scratch(d.out.channels, available);
  const int got = av_audio_fifo_read(d.queue, reinterpret_cast<void**>(samples), available);
  for (int c = 0; c < d.out.channels; ++c)
    for (int i = 0; i < got; ++i) planes[c][i] += gains[i] * samples[c][i];
}
