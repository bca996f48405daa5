// prendle: renders the cube-net transition between two pictures or videos from the command line.
// It is a host like a video editor: it loads the effect module file and calls its two exports.
#include <cstdio>
#include <algorithm>
#include <functional>
#include <string>
#include <tuple>

#include <CLI/CLI.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include "demo.h"
#include "effect_module.h"
#include "errors.h"
#include "output_file.h"
#include "render_job.h"
#include "values.h"

namespace {

// Bounds that keep every length and time well inside the integers they end up in.
constexpr double g_maxSeconds = 3600;
constexpr double g_maxFrames = 1000000;
constexpr double g_maxStartSeconds = 1e7;
constexpr double g_maxPixels = 1e12;

// A CLI11 check from one of ours: `check` returns the reason the text is refused, or empty.
CLI::Validator Check(std::function<std::string(std::string&)> check, const std::string& description) {
  // CLI11 takes an empty string as accepted and anything else as the error text. Used with
  // transform, a change `check` makes to the text becomes the option's value; used with check(),
  // CLI11 runs it on a copy, and the change is lost.
  return CLI::Validator(std::move(check), description);
}

CLI::Validator NumberCheck(double low, bool lowOpen, double high, const std::string& unit, const std::string& description) {
  // Captures by value, because CLI11 keeps the validator and runs it at the parse, after this
  // function has returned.
  return Check([=](std::string& text) { return CheckNumber(text, low, lowOpen, high, unit); }, description);
}

// A whole number of `unit` from `low` to `high`.
CLI::Validator WholeNumberCheck(double low, double high, const std::string& unit) {
  return Check(
      [=](std::string& text) {
        // The range is checked first, so a number out of range gets that reason. What passes must
        // also be digits alone, which refuses 25.0 as well as 2.5, and any sign or exponent.
        const std::string reason = CheckNumber(text, low, false, high, unit);
        if (reason.empty() && text.find_first_not_of("0123456789") != std::string::npos)
          return text + " is not a whole number of " + unit;
        return reason;
      },
      "N");
}

// Every option name a subcommand (or the program) knows, for suggestions.
std::vector<std::string> OptionNames(const CLI::App& command) {
  std::vector<std::string> names;
  // Goes from the command up through its parents, as an option word may belong to either; for
  // `join` the program's --help and --version are listed after join's own. Positionals such as A
  // have neither long nor short names and add nothing.
  for (const CLI::App* app = &command; app != nullptr; app = app->get_parent()) {
    for (const CLI::Option* option : app->get_options()) {
      for (const auto& name : option->get_lnames()) names.push_back("--" + name);
      for (const auto& name : option->get_snames()) names.push_back("-" + name);
    }
  }
  return names;
}

bool LooksLikeNumber(const std::string& text) { return !CheckNumber(text, -1e300, false, 1e300, "").size(); }

// The first word on the command line that names no option of the command it is given to, with a
// suggestion; empty when every option word is known (the extra words are then positional).
std::string UnknownOption(CLI::App& app, int argc, char** argv) {
  // Walks argv again after CLI11 has refused it, starting with the program's own options and
  // switching to a subcommand's once its name appears. Values are not told from positionals: both
  // are skipped unless they begin with a dash.
  CLI::App* command = &app;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    // A lone dash is too short to be an option and counts as an ordinary word. Only until a
    // command is found can a word select one, so a clip named `join` after `render` changes
    // nothing.
    if (word.size() < 2 || word[0] != '-' || LooksLikeNumber(word)) {
      if (command == &app) {
        for (CLI::App* sub : app.get_subcommands({}))
          if (sub->get_name() == word) command = sub;
      }
      continue;
    }
    // Cuts `--fps=25` to `--fps`; without an equals sign find gives npos and substr keeps the
    // whole word.
    const std::string name = word.substr(0, word.find('='));
    const auto names = OptionNames(*command);
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    // -ofile: a short option with its value attached.
    if (name[1] != '-' && std::find(names.begin(), names.end(), name.substr(0, 2)) != names.end()) continue;
    // For `prendle render --durations 2` the message starts `--durations: prendle render has no
    // such option`, and a suggestion is added only when ClosestName returns one.
    const std::string where = command == &app ? "prendle" : "prendle " + command->get_name();
    const std::string guess = ClosestName(name, names);
    return name + ": " + where + " has no such option" + (guess.empty() ? "" : "; did you mean " + guess + "?");
  }
  return {};
}

// The options that `render` and `join` share. Both bind the same variables: one command runs.
void AddClipOptions(CLI::App* command, RenderRequest& request, std::string& direction, std::string& size) {
  // Adds to the footer the command already has, so the caller must set its own footer first; set
  // later, it would replace this text. The options keep references to request, direction and size,
  // which must live until the parse is done.
  command->footer(command->get_footer() +
                  "Clips are taken as players show them: turned as their metadata says, their pixels' shape kept (a video\n"
                  "output carries A's; pictures and GIFs get square pixels). Sides an encoder needs even lose a pixel.\n"
                  "Transparent pixels are composited over black (or --background); HDR clips (PQ, HLG) are tone-mapped\n"
                  "to BT.709 with FFmpeg's zscale and tonemap filters. Notes say so; no output has alpha or HDR.\n"
                  "Warnings tell of interlaced clips (see --fields), clips that end before the transition does (their last\n"
                  "frame is held) and damaged video.\n");
  command->add_option("A", request.clipA, "Clip A: the picture at the start")->required();
  command->add_option("B", request.clipB, "Clip B: the picture at the end")->required();
  command->add_option("-o,--output", request.output, "Output file or pattern (frame%04d.png)")->required();
  // transform stores the name DirectionName gives for the flags, which Run parses again.
  // capture_default_str reads the variable now, so its default must be set before this function is
  // called.
  command->add_option("--direction", direction, "Where the box flies off: " + DirectionList() + " (any case)")
      ->transform(Check(
          [](std::string& text) {
            const auto flags = ParseDirection(text);
            if (!flags) {
              const std::string guess = ClosestDirection(text);
              return "'" + text + "' is not a direction; " + (guess.empty() ? "" : "did you mean " + guess + "? ") +
                     "use " + DirectionList();
            }
            text = DirectionName(*flags);
            return std::string();
          },
          "DIRECTION"))
      ->capture_default_str();
  command->add_flag("--reverse", request.effect.reverse, "Run the effect backwards (the box flies in and unfolds over A)");
  command->add_flag("--antialias", request.effect.antialias, "Smooth the box's edges (eight passes, slower)");
  command->add_flag("--detail", request.effect.detail,
                    "A sharper box: clip A's texture matched to the frame (2048 texels at 1080p, 4096 at 4K) "
                    "instead of at most 512 (slower, and more memory for each of --instances: about 34 MB at "
                    "1080p, 134 MB at 4K)");
  command->add_flag("--fields", request.fields,
                    "Interlaced output: render field by field, in the interlaced clip's field order (else top field "
                    "first), and mark the stream so");
  auto* durationOption = command->add_option("--duration", request.duration, "Length in seconds (default 1)")
                             ->check(NumberCheck(0, true, g_maxSeconds, "seconds", "SECONDS"));
  auto* framesOption =
      command->add_option("--frames", request.frames, "Length in frames (at least 2)")
          ->check(WholeNumberCheck(2, g_maxFrames, "frames"));
  // CLI11 makes an exclusion mutual, so giving both is refused in either order.
  durationOption->excludes(framesOption);
  command->add_option("--fps", request.frameRate,
                      "Frames per second: 25, 29.97 (taken as 30000/1001, like 23.976 and 59.94) or 30000/1001 "
                      "(default: A's rate, else B's, else 25)")
      ->transform(Check(
          [](std::string& text) {
            const auto rate = ParseFrameRate(text);
            if (!rate || *rate < 0.01 || *rate > 1000)
              return "'" + text + "' is not a frame rate from 0.01 to 1000 (write it like 25, 29.97 or 30000/1001)";
            // Handed on as a double with every digit, which the encoder turns back into N/1001.
            char exact[40];
            // Seventeen significant digits read back as the same double. Plain %g keeps six, which
            // would turn 30000/1001 into 29.97.
            std::snprintf(exact, sizeof exact, "%.17g", *rate);
            text = exact;
            return std::string();
          },
          "RATE"));
  command->add_option("--size", size,
                      "Output size WxH, square pixels (default: A as shown; pictures of another shape get black bars)")
      ->check(Check(
          [](std::string& text) {
            // Only the verdict is used; w and h are dropped, and Run parses the accepted text
            // again for the numbers.
            int w = 0, h = 0;
            return ParseSize(text, w, h) ? std::string() : "'" + text + "' is not a size like 1280x720 (1 to 16384 each way)";
          },
          "WxH"));
  command->add_option("--codec", request.codec, "Video encoder (default: libx264 for .mp4/.mkv/.mov, libvpx-vp9 for .webm)");
  command->add_option("--pix-fmt", request.pixelFormat,
                      "The encoder's pixel format, as FFmpeg names it (default for a video: A's bit depth and chroma "
                      "where the encoder holds them, else yuv420p)");
  command->add_option("--crf", request.crf, "Constant quality for encoders that have it (x264: 0-51, lower is better)")
      ->check(NumberCheck(0, false, 63, "", "Q"));
  command->add_flag("--force", request.force, "Overwrite an existing output (never one of the inputs)");
  command->add_flag("-q,--quiet", request.quiet, "No progress bar and no summary");
  command->add_flag("--stats", request.stats, "Report the time spent in the effect, decoding and encoding");
  command->add_option("--module", request.module, "The effect module to load (default: the prendle.vfx beside this program)");
  auto* noAudio =
      command->add_flag("--no-audio", request.noAudio, "Leave the sound out (by default a video keeps the clips' sound)");
  const std::string streamHelp = "sound stream, counted from 0 in the file's order (default: the one the file marks as "
                                 "the default, else the first)";
  // The entries differ in name, target and the start of the help text. Each excludes --no-audio,
  // so choosing a stream and dropping the sound together is a command-line error and neither is
  // silently ignored.
  for (auto [name, target, whose] :
       {std::tuple{"--audio-stream", &request.audioStream, "The clips' "},
        std::tuple{"--audio-stream-a", &request.audioStreamA, "Clip A's (over --audio-stream) "},
        std::tuple{"--audio-stream-b", &request.audioStreamB, "Clip B's (over --audio-stream) "}})
    command->add_option(name, *target, std::string(whose) + streamHelp)
        ->check(WholeNumberCheck(0, 1000, "streams"))
        ->excludes(noAudio);
  command->add_option("--threads", request.threads,
                      "Threads the effect renders each frame on (default: the processors, up to " +
                          std::to_string(DefaultThreads()) + "; shared out among --instances)")
      ->check(WholeNumberCheck(1, 64, "threads"));
  command->add_option("--instances", request.instances,
                      "Frames rendered at once, each on a copy of the effect module of its own (default 1)")
      ->check(WholeNumberCheck(1, 64, "instances"));
  command
      ->add_option("--max-pixels", request.maxPixels,
                   "The most pixels a frame of a clip or of the output may have: larger clips are refused before they "
                   "are decoded, as a run holds several copies of each frame (default " +
                       std::to_string(kDefaultMaxPixels) + " = 8192x4320, 8K)")
      ->check(WholeNumberCheck(1, g_maxPixels, "pixels"));
  // The check also stores a colour, so it captures request by reference, and request must outlive
  // the parse. It runs only when the option is given; otherwise the colour stays as RenderRequest
  // sets it up.
  command
      ->add_option("--background", request.background.name,
                   "The colour a clip's transparent pixels are composited over: a name (black, white, ...) or #RRGGBB "
                   "(default black; the output has no alpha)")
      ->check(Check(
          [&request](std::string& text) {
            // The option's own parse sets the name; the colour it stands for is kept beside it.
            return ParseBackground(text, request.background.rgb);
          },
          "COLOUR"));
}

// Prints without allocating: the failure may be memory running out.
int ReportError(const char* message) {
  // Returns the exit code, so a caller can report and leave in one statement. 1 stands for a run
  // that failed; mistakes on the command line return 2 from Run.
  std::fprintf(stderr, "prendle: %s\n", message);
  return 1;
}

int ReportOutOfMemory(const char* activity) {
  // `activity` completes the sentence, as in `out of memory while rendering`. Both parts go
  // straight to fprintf, so they need not be joined in a string first.
  std::fprintf(stderr, "prendle: out of memory while %s\n", activity);
  return 1;
}

// What the program is doing outside the stages that say so themselves, for a failed allocation.
const char* g_stage = "reading the command line";

// Declares the commands, parses the line and carries out the one command chosen. Returns 0 when it
// succeeds, 1 for a CliError and 2 for a mistake on the command line; help and version return
// CLI11's own code. OutOfMemory, std::bad_alloc and other exceptions pass through to main.
int Run(int argc, char** argv) {
  CLI::App app{"prendle: the cube-net transition for pictures and videos.\n"
               "Clip A is mapped onto the panels of an open box's net that folds up and flies off, uncovering clip B.",
               "prendle"};
  app.set_version_flag("--version", "prendle " PRENDLE_VERSION_STRING);
  // Exactly one subcommand is required, so after a successful parse just one of render, join, info
  // and demo tests true below.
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
      "A video output keeps the clips' sound: A's crosses into B's over the transition (--no-audio drops it).\n"
      "Example: prendle render a.mp4 b.png -o out.mp4 --duration 2 --direction up-left\n");
  AddClipOptions(render, request, direction, size);
  render->add_option("--at", request.at, "Write the one picture at this progress (0 to 1) to a .png or .jpg")
      ->check(NumberCheck(0, false, 1, "", "P"));
  render->add_option("--a-start", request.aStart, "Where in A the transition starts, in seconds (default: A's last frames)")
      ->check(NumberCheck(0, false, g_maxStartSeconds, "seconds", "SECONDS"));
  render->add_option("--b-start", request.bStart, "Where in B the transition starts, in seconds (default 0)")
      ->check(NumberCheck(0, false, g_maxStartSeconds, "seconds", "SECONDS"));

  auto* join = app.add_subcommand("join", "Join A and B into OUT with the transition between them, as an editor's cut.");
  join->footer(
      "OUT holds all of A, the transition over A's last --duration seconds and B's first ones, then the rest of B,\n"
      "so it lasts A's length plus B's less the transition's. The first frame is A's first, the last B's last.\n"
      "The sound follows the pictures: A's, crossing into B's under the transition, then B's (--no-audio drops it).\n"
      "A picture lasts --picture-length seconds. Outputs as for render: a video, a .gif or a picture sequence.\n"
      "Example: prendle join a.mp4 b.mp4 -o edit.mp4 --duration 1.5 --direction up-left\n");
  AddClipOptions(join, request, direction, size);
  join->add_option("--picture-length", request.pictureSeconds,
                   "How long a picture (a still clip) lasts in the join, transition included (default: 3 s, or the "
                   "transition if longer)")
      ->check(NumberCheck(0, true, g_maxSeconds, "seconds", "SECONDS"));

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
    // Bare `prendle` counts as a mistake: the help goes to standard error with code 2, while
    // --help is an ordinary request handled after the parse.
    std::fputs(app.help().c_str(), stderr);
    return 2;
  }
  // A mistyped command would otherwise be reported as a missing one.
  std::vector<std::string> commands;
  // An empty filter makes get_subcommands return every declared command; called without an
  // argument it would return only those parsed, and nothing is parsed yet.
  for (const CLI::App* command : app.get_subcommands({})) commands.push_back(command->get_name());
  // argv[1] exists, as the bare call has returned. A leading dash is left to the parser, so
  // `prendle --version` gets through, while an empty first argument is reported here as an unknown
  // command.
  if (argv[1][0] != '-' && std::find(commands.begin(), commands.end(), argv[1]) == commands.end()) {
    const std::string guess = ClosestName(argv[1], commands);
    std::string list;
    for (const auto& name : commands) list += (list.empty() ? "" : ", ") + name;
    std::fprintf(stderr, "prendle: %s: no such command%s (commands: %s; see --help)\n", argv[1],
                 guess.empty() ? "" : ("; did you mean " + guess + "?").c_str(), list.c_str());
    return 2;
  }
  try {
    // The help and version exceptions and ExtrasError all derive from ParseError, so their
    // handlers must stand before its own; otherwise --help would be reported as a mistake with
    // code 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ExtrasError& e) {
    // CLI11 calls every leftover word an extra, so the line is searched again for a misspelt
    // option. With none found, the leftovers are plain words and CLI11's message stands.
    const std::string unknown = UnknownOption(app, argc, argv);
    std::fprintf(stderr, "prendle: %s (see --help)\n", unknown.empty() ? e.what() : unknown.c_str());
    return 2;
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    if (message.empty()) message = "bad command line";
    std::fprintf(stderr, "prendle: %s (see --help)\n", message.c_str());
    return 2;
  }

  // main reads this after Run has been unwound, so it names the stage for a std::bad_alloc that no
  // WhileDoing has turned into OutOfMemory.
  g_stage = "setting up";
  try {
    if (*render || *join) {
      // Dereferenced without a test: a given direction has passed the transform, and the default
      // skips it, so the default must itself be a name ParseDirection knows.
      request.effect.directionFlags = *ParseDirection(direction);
      if (!size.empty()) {
        int w = 0, h = 0;
        // The result needs no test, as the option's check accepted this same text. Without --size
        // the block is skipped and request.size is left untouched.
        ParseSize(size, w, h);
        request.size = std::make_pair(w, h);
      }
      if (*join) {
        // Refused before RunJoin starts. The test is for join alone, since render may write a
        // single picture with --at.
        if (OutputKindOf(request.output) == OutputKind::Picture)
          throw FileError(request.output, "a join is many frames: name a video, a .gif or a sequence like frame%04d.png");
        RunJoin(request);
      } else {
        RunRender(request);
      }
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
    // Interrupted is not a std::exception, so without the handler beside this one it would reach
    // main's last catch and be called an unexpected failure.
    return ReportError(e.what());
  } catch (const Interrupted& interrupted) {
    // The output's destructor has removed the temporary file by now.
    std::fprintf(stderr, "\nprendle: interrupted; nothing was written\n");
    ExitForSignal(interrupted.signalNumber);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_QUIET);  // our errors are one line each; FFmpeg's chatter would bury them
  InstallInterruptHandlers();
  // Every failure ends here as one line and exit 1, the command line's own parsing included; none
  // is left to terminate the program.
  try {
    return Run(argc, argv);
  } catch (const OutOfMemory& failure) {
    // OutOfMemory is not a std::exception either and needs a handler of its own; it carries what
    // was being done, so g_stage is not used.
    return ReportOutOfMemory(failure.activity);
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so this handler must come before that one to
    // report the stage.
    return ReportOutOfMemory(g_stage);
  } catch (const std::exception& e) {
    return ReportError(e.what());
  } catch (...) {
    return ReportError("unexpected failure");
  }
}
