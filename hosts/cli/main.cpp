// prendle: renders the cube-net transition between two pictures or videos from the command line.
// It is a host like a video editor: it loads the effect module file and calls its two exports.
#include <cstdio>
#include <map>
#include <string>

#include <CLI/CLI.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include "demo.h"
#include "effect_module.h"
#include "errors.h"
#include "output_file.h"
#include "render_job.h"

namespace {

const std::map<std::string, uint32_t> g_directions = {
    {"up", VX_DIR_UP},           {"down", VX_DIR_DOWN},           {"left", VX_DIR_LEFT},
    {"right", VX_DIR_RIGHT},     {"up-left", VX_DIR_UP_LEFT},     {"up-right", VX_DIR_UP_RIGHT},
    {"down-left", VX_DIR_DOWN_LEFT}, {"down-right", VX_DIR_DOWN_RIGHT}};

// "WxH" with both sides from 1 to 16384.
bool ParseSize(const std::string& text, int& width, int& height) {
  const auto x = text.find_first_of("xX");
  if (x == std::string::npos || x == 0 || x + 1 >= text.size()) return false;
  try {
    size_t used = 0;
    width = std::stoi(text.substr(0, x), &used);
    if (used != x) return false;
    height = std::stoi(text.substr(x + 1), &used);
    if (used != text.size() - x - 1) return false;
  } catch (const std::exception&) {
    return false;
  }
  return width >= 1 && height >= 1 && width <= 16384 && height <= 16384;
}

int ReportError(const std::string& message) {
  std::fprintf(stderr, "prendle: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_QUIET);  // our errors are one line each; FFmpeg's chatter would bury them
  InstallInterruptHandlers();

  CLI::App app{"prendle: the cube-net transition for pictures and videos.\n"
               "Clip A is mapped onto the panels of an open box's net that folds up and flies off, uncovering clip B.",
               "prendle"};
  app.set_version_flag("--version", "prendle " PRENDLE_VERSION_STRING);
  app.require_subcommand(1);
  app.footer("Run 'prendle COMMAND --help' for a command's options.\n");

  RenderRequest request;
  std::string direction = "down-right";
  std::string size;
  auto* render = app.add_subcommand("render", "Render the transition from A to B into OUT.");
  render->footer(
      "A and B are pictures (PNG, JPEG, ...) or videos (anything FFmpeg reads). A video is read frame by frame from\n"
      "where the transition starts (by default A's last frames and B's first frames); a picture is held.\n"
      "The output's name chooses its kind: a video (.mp4, .mkv, .mov: H.264; .webm: VP9), an animated .gif,\n"
      "a picture sequence (frame%04d.png), or one picture (.png, .jpg) with --at.\n"
      "Sound is not mixed: the output holds video only.\n"
      "Example: prendle render a.mp4 b.png -o out.mp4 --duration 2 --direction up-left\n");
  render->add_option("A", request.clipA, "Clip A: the picture at the start")->required();
  render->add_option("B", request.clipB, "Clip B: the picture at the end")->required();
  render->add_option("-o,--output", request.output, "Output file or pattern (frame%04d.png)")->required();
  render->add_option("--direction", direction, "Where the box flies off")
      ->check(CLI::IsMember(g_directions))
      ->capture_default_str();
  render->add_flag("--reverse", request.effect.reverse, "Run the effect backwards (the box flies in and unfolds over A)");
  render->add_flag("--antialias", request.effect.antialias, "Smooth the box's edges (eight passes, slower)");
  render->add_flag("--fields", request.fields,
                   "Interlaced output: render field by field, top field first, and mark the stream so");
  auto* durationOption = render->add_option("--duration", request.duration, "Length in seconds (default 1)")
                             ->check(CLI::PositiveNumber);
  auto* framesOption = render->add_option("--frames", request.frames, "Length in frames (at least 2)")->check(CLI::Range(2, 1000000));
  durationOption->excludes(framesOption);
  render->add_option("--fps", request.frameRate, "Frames per second (default: A's rate, else B's, else 25)")
      ->check(CLI::Range(0.01, 1000.0));
  render->add_option("--size", size, "Output size WxH (default: A's size; pictures of another shape get black bars)")
      ->check(CLI::Validator(
          [](std::string& text) {
            int w = 0, h = 0;
            return ParseSize(text, w, h) ? std::string() : "'" + text + "' is not a size like 1280x720";
          },
          "WxH"));
  render->add_option("--codec", request.codec, "Video encoder (default: libx264 for .mp4/.mkv/.mov, libvpx-vp9 for .webm)");
  render->add_option("--crf", request.crf, "Constant quality for encoders that have it (x264: 0-51, lower is better)")
      ->check(CLI::Range(0.0, 63.0));
  render->add_flag("--force", request.force, "Overwrite an existing output");
  render->add_option("--at", request.at, "Write the one picture at this progress (0 to 1) to a .png or .jpg")
      ->check(CLI::Range(0.0, 1.0));
  render->add_option("--a-start", request.aStart, "Where in A the transition starts, in seconds (default: A's last frames)")
      ->check(CLI::NonNegativeNumber);
  render->add_option("--b-start", request.bStart, "Where in B the transition starts, in seconds (default 0)")
      ->check(CLI::NonNegativeNumber);
  render->add_flag("-q,--quiet", request.quiet, "No progress bar and no summary");
  render->add_flag("--stats", request.stats, "Report the time spent in the effect, decoding and encoding");
  render->add_option("--module", request.module, "The effect module to load (default: the prendle.vfx beside this program)");

  std::string infoModule;
  auto* info = app.add_subcommand("info", "Show the effect's description as the module reports it, and the module's path.");
  info->add_option("--module", infoModule, "The effect module to load");

  std::string demoFolder = "prendle-demo";
  std::string demoModule;
  bool demoQuiet = false;
  auto* demo = app.add_subcommand("demo", "Render a demo transition between two built-in pictures.");
  demo->add_option("-o,--output", demoFolder, "Folder for the demo's files (made if missing)")->capture_default_str();
  demo->add_option("--module", demoModule, "The effect module to load");
  demo->add_flag("-q,--quiet", demoQuiet, "No progress bar");

  if (argc == 1) {
    std::fputs(app.help().c_str(), stderr);
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    if (message.empty()) message = "bad command line";
    std::fprintf(stderr, "prendle: %s (see --help)\n", message.c_str());
    return 2;
  }

  try {
    if (*render) {
      request.effect.directionFlags = g_directions.at(direction);
      if (!size.empty()) {
        int w = 0, h = 0;
        ParseSize(size, w, h);
        request.size = std::make_pair(w, h);
      }
      RunRender(request);
    } else if (*info) {
      EffectModule module(ResolveModulePath(infoModule));
      const EffectDescription description = module.Describe();
      std::printf("name:        %s\n", description.name.c_str());
      std::printf("category:    %s\n", description.category.c_str());
      std::printf("description: %s\n", description.description.c_str());
      // The exports carry no version and a Linux module has no version resource: this is the
      // version the module and this program are built from.
      std::printf("version:     %s\n", PRENDLE_VERSION_STRING);
      std::printf("module:      %s\n", module.Path().c_str());
    } else if (*demo) {
      RunDemo(demoFolder, demoModule, demoQuiet);
    }
  } catch (const CliError& e) {
    return ReportError(e.what());
  } catch (const Interrupted& interrupted) {
    // The output's destructor has removed the temporary file by now.
    std::fprintf(stderr, "\nprendle: interrupted; nothing was written\n");
    ExitForSignal(interrupted.signalNumber);
  } catch (const std::bad_alloc&) {
    return ReportError("out of memory");
  } catch (const std::exception& e) {
    return ReportError(e.what());
  }
  return 0;
}
