/*
 * Builds the sh bodies of fake ditto and hdiutil commands, installs them into a FakeTools kit, and
 * supplies readers that tests call afterwards. The hdiutil body keeps its state in two files under
 * $PEL_FAKE_STATE. attach appends to both, detach deletes folders and rewrites the images file,
 * and info prints the images file as a plist. attachedImages and attachedMountPoints read those
 * same files back, and detachedTargets reads the kit's call log, so they only report something
 * after installFakeHdiutil and the calls under test.
 */
#include "Support/FakeDiskTools.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace pelsupport {
namespace fs = std::filesystem;

namespace {

std::string real(std::string_view name) {
    return FakeTools::quotedRealTool(name);
}

// Holds every folder attach creates, one per line. detach never removes lines here, so
// attachedMountPoints checks whether each folder still exists. detach deletes a named folder only
// when it matches a whole line of this file (grep -qxF).
const char* kMountsFile = "\"$PEL_FAKE_STATE/hdiutil-mounts\"";
// One line per image attached and not yet detached: device, mount point, image path (tab-separated).
const char* kImagesFile = "\"$PEL_FAKE_STATE/hdiutil-images\"";

// The plist `hdiutil attach -plist` prints: the whole disk first, then the partition with its volume.
// printf arguments: whole-disk device, partition device, then (only with a mount point) the volume.
std::string plistPrintf(bool withMountPoint) {
    // The C++ text holds \\n and \\t as two characters each, for printf to turn into line feeds
    // and tabs. The format is wrapped in single quotes below, so it must contain none.
    std::string format =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\\n"
        "<plist version=\"1.0\">\\n<dict>\\n\\t<key>system-entities</key>\\n\\t<array>\\n"
        "\\t\\t<dict>\\n"
        "\\t\\t\\t<key>content-hint</key>\\n\\t\\t\\t<string>GUID_partition_scheme</string>\\n"
        "\\t\\t\\t<key>dev-entry</key>\\n\\t\\t\\t<string>%s</string>\\n"
        "\\t\\t\\t<key>potentially-mountable</key>\\n\\t\\t\\t<false/>\\n"
        "\\t\\t\\t<key>unmapped-content-hint</key>\\n\\t\\t\\t<string>GUID_partition_scheme</string>\\n"
        "\\t\\t</dict>\\n"
        "\\t\\t<dict>\\n"
        "\\t\\t\\t<key>content-hint</key>\\n\\t\\t\\t<string>Apple_HFS</string>\\n"
        "\\t\\t\\t<key>dev-entry</key>\\n\\t\\t\\t<string>%s</string>\\n";
    if (withMountPoint) format += "\\t\\t\\t<key>mount-point</key>\\n\\t\\t\\t<string>%s</string>\\n";
    format += "\\t\\t\\t<key>potentially-mountable</key>\\n\\t\\t\\t<true/>\\n"
              "\\t\\t\\t<key>volume-kind</key>\\n\\t\\t\\t<string>hfs</string>\\n"
              "\\t\\t</dict>\\n\\t</array>\\n</dict>\\n</plist>\\n";
    // $dev and $mnt are set earlier in the attach branch. The partition is the device plus s1, for
    // example /dev/disk3 and /dev/disk3s1.
    return "printf '" + format + "' \"$dev\" \"${dev}s1\"" + (withMountPoint ? " \"$mnt\"" : "") + "\n";
}

// Waits until Proc stops the call, taking the sleeper down with it.
std::string holdCode() {
    // The sleeper runs in the background so the shell can take TERM while it waits. The trap kills
    // the sleeper, removes itself and re-sends TERM to the shell, so the call ends by that signal
    // and leaves no sleep running for 600 seconds.
    return fmt::format("{sleep} 600 & pel_hold=$!\n"
                       "trap 'kill $pel_hold 2>/dev/null; trap - TERM; kill -TERM $$' TERM\n"
                       "wait $pel_hold\n",
                       fmt::arg("sleep", real("sleep")));
}

// Shows the licence and asks for it to be accepted on standard input, before the image is attached.
std::string licenceCode(const std::string& licence) {
    // At end of input, read fails and the answer becomes empty, which takes the cancel branch.
    // Only an answer starting with Y or y goes on.
    return "printf '%s' " + shQuote(licence) +
           "\n"
           "printf 'Agree Y/N? '\n"
           "read -r pel_answer || pel_answer=\n"
           "case \"$pel_answer\" in [Yy]*) ;; *) echo 'hdiutil: attach canceled' >&2; exit 1 ;; esac\n";
}

std::string unparsableCode() {
    return "printf '%s\\n' 'hdiutil: attached, but this is no property list <dict>'\n";
}

std::string attachCode(const HdiutilOptions& options) {
    switch (options.mode) {
    case HdiutilMode::attachFails:
        return "printf '%s' " + shQuote(options.attachError) + " >&2\nexit 1\n";
    case HdiutilMode::unparsable:
        return unparsableCode();
    case HdiutilMode::noMountPoint:
        return plistPrintf(false);
    case HdiutilMode::licence: {
        // The prompt is followed by a copy of the options with mode mount. A refusal exits before
        // reaching the mount code, so nothing is mounted or recorded.
        HdiutilOptions agreed = options;
        agreed.mode = HdiutilMode::mount;
        return licenceCode(options.licence) + attachCode(agreed);
    }
    case HdiutilMode::mount:
    case HdiutilMode::attachOutlivesTimeOut:
    case HdiutilMode::attachedUnreadable:
        break;
    }
    // Images of 512 bytes or fewer are refused. Otherwise all but the last 512 bytes go to tar, so
    // a 10752-byte image feeds tar its first 10240. The mount and image lines are appended before
    // extraction. tar's messages are kept in a per-call file and replayed only on failure. The
    // hold comes before the plist, so a stopped call never prints one.
    return fmt::format(
        "size=$({wc} -c < \"$img\") || exit 1\n"
        "if [ \"$size\" -le 512 ]; then echo 'hdiutil: attach failed - image not recognized' >&2; exit 1; "
        "fi\n"
        "mnt=$({mktemp} -d \"$root/dmg.XXXXXX\") || exit 1\n"
        "echo \"$mnt\" >> {mounts}\n"
        "printf '%s\\t%s\\t%s\\n' \"$dev\" \"$mnt\" \"$img\" >> {images}\n"
        "if ! {head} -c $((size - 512)) \"$img\" | {tar} -xf - -C \"$mnt\" "
        "2>\"$PEL_FAKE_STATE/attach.$PEL_FAKE_CALL\"; "
        "then {cat} \"$PEL_FAKE_STATE/attach.$PEL_FAKE_CALL\" >&2; {rm} -rf -- \"$mnt\"; exit 1; fi\n"
        "{hold}{plist}",
        fmt::arg("hold", options.mode == HdiutilMode::attachOutlivesTimeOut ? holdCode() : ""),
        fmt::arg("images", kImagesFile), fmt::arg("wc", real("wc")), fmt::arg("mktemp", real("mktemp")),
        fmt::arg("mounts", kMountsFile), fmt::arg("head", real("head")), fmt::arg("tar", real("tar")),
        fmt::arg("cat", real("cat")), fmt::arg("rm", real("rm")),
        fmt::arg("plist",
                 options.mode == HdiutilMode::attachedUnreadable ? unparsableCode() : plistPrintf(true)));
}

} // namespace

// The loop leaves the last two arguments in prev and last. With -x, prev is the zip and last is
// the destination; otherwise the source is $1 and the destination $2. Copying "$1/." merges a
// folder's contents into an existing $2 instead of nesting the folder inside it.
FakeReply dittoReply() {
    FakeReply reply;
    reply.shell =
        fmt::format("prev=; last=; for a in \"$@\"; do prev=$last; last=$a; done\n"
                    "if [ \"$1\" = \"-x\" ]; then\n"
                    "  {mkdir} -p -- \"$last\" || exit 1\n"
                    // -^: keep control characters in names, as ditto does
                    "  {unzip} -q -o -^ \"$prev\" -d \"$last\" 1>&2 || exit 1\n"
                    "elif [ -d \"$1\" ]; then\n"
                    "  {mkdir} -p -- \"$2\" && {cp} -a -- \"$1/.\" \"$2/\" || exit 1\n"
                    "else\n"
                    "  {mkdir} -p -- \"$({dirname} -- \"$2\")\" && {cp} -a -- \"$1\" \"$2\" || exit 1\n"
                    "fi\n",
                    fmt::arg("mkdir", real("mkdir")), fmt::arg("unzip", real("unzip")),
                    fmt::arg("cp", real("cp")), fmt::arg("dirname", real("dirname")));
    return reply;
}

void installFakeDitto(FakeTools& tools, std::vector<FakeRule> rulesBefore) {
    tools.installScenario("ditto", FakeScenario{std::move(rulesBefore), dittoReply()});
}

std::string fakeDiskDevice(int toolCall) {
    // Mirrors the script's dev=/dev/disk$((PEL_FAKE_CALL + 3)), so call 0 reports /dev/disk3.
    return fmt::format("/dev/disk{}", toolCall + 3);
}

void installFakeHdiutil(FakeTools& tools, const HdiutilOptions& options) {
    FakeReply reply;
    // attach takes root from the argument after -mountrandom and the image from the last argument.
    // detach acts on its last argument, and with detachFails it exits 16 before changing anything.
    // The images file is rewritten through a .next copy that drops every line whose device or
    // mount point equals that argument and deletes its mount, so detaching by device still removes
    // the folder. The '\t' here is a real tab, matching the lines attach writes.
    reply.shell = fmt::format(
        "case \"$1\" in\n"
        "attach)\n"
        "  prev=; root=; img=\n"
        "  for a in \"$@\"; do if [ \"$prev\" = \"-mountrandom\" ]; then root=$a; fi; prev=$a; img=$a; done\n"
        "  dev=/dev/disk$((PEL_FAKE_CALL + 3))\n"
        "{attach}"
        "  ;;\n"
        "detach)\n"
        "{detachFailure}"
        "  x=; for a in \"$@\"; do x=$a; done\n"
        "  if [ -d \"$x\" ] && [ -f {mounts} ] && {grep} -qxF -- \"$x\" {mounts}; then {rm} -rf -- \"$x\"; "
        "fi\n"
        "  if [ -f {images} ]; then\n"
        "    while IFS='\t' read -r d m i; do\n"
        "      if [ \"$d\" = \"$x\" ] || [ \"$m\" = \"$x\" ]; then {rm} -rf -- \"$m\"; "
        "else printf '%s\\t%s\\t%s\\n' \"$d\" \"$m\" \"$i\"; fi\n"
        "    done < {images} > {images}.next; {mv} -f {images}.next {images}\n"
        "  fi\n"
        "  ;;\n"
        "info)\n"
        "  printf '<?xml version=\"1.0\" encoding=\"UTF-8\"?>\\n<plist version=\"1.0\">\\n<dict>\\n"
        "<key>images</key>\\n<array>\\n'\n"
        "  if [ -f {images} ]; then\n"
        "    while IFS='\t' read -r d m i; do\n"
        "      printf '<dict><key>image-path</key><string>%s</string><key>system-entities</key><array>"
        "<dict><key>dev-entry</key><string>%s</string></dict><dict><key>dev-entry</key><string>%ss1</string>"
        "<key>mount-point</key><string>%s</string></dict></array></dict>\\n' \"$i\" \"$d\" \"$d\" \"$m\"\n"
        "    done < {images}\n"
        "  fi\n"
        "  printf '</array>\\n</dict>\\n</plist>\\n'\n"
        "  ;;\n"
        "*)\n"
        "  echo \"hdiutil: unknown verb $1\" >&2; exit 1\n"
        "  ;;\n"
        "esac\n",
        fmt::arg("attach", attachCode(options)), fmt::arg("mounts", kMountsFile),
        fmt::arg("images", kImagesFile), fmt::arg("mv", real("mv")),
        fmt::arg("detachFailure",
                 options.detachFails ? "  echo 'hdiutil: detach failed - Resource busy' >&2; exit 16\n" : ""),
        fmt::arg("grep", real("grep")), fmt::arg("rm", real("rm")));
    tools.install("hdiutil", reply);
}

std::vector<std::string> detachedTargets(const FakeTools& tools) {
    std::vector<std::string> targets;
    for (const auto& call : tools.calls("hdiutil")) {
        // Calls with no arguments are skipped before front() and back() are read.
        if (!call.args.empty() && call.args.front() == "detach") targets.push_back(call.args.back());
    }
    return targets;
}

std::vector<std::string> attachedImages(const FakeTools& tools) {
    std::vector<std::string> images;
    // A missing file reads as no lines and gives an empty list. The path is taken after the last
    // tab, because device and mount point come first.
    std::ifstream file(tools.stateDir() + "hdiutil-images");
    std::string line;
    while (std::getline(file, line)) {
        const auto tab = line.rfind('\t');
        if (tab != std::string::npos) images.push_back(line.substr(tab + 1));
    }
    return images;
}

std::vector<std::string> attachedMountPoints(const FakeTools& tools) {
    std::vector<std::string> mounted;
    std::ifstream file(tools.stateDir() + "hdiutil-mounts");
    std::string line;
    while (std::getline(file, line)) {
        // The error_code overload keeps a vanished folder from throwing, and the directory test is
        // what drops detached mounts.
        std::error_code ec;
        if (!line.empty() && fs::is_directory(line, ec)) mounted.push_back(line);
    }
    return mounted;
}

} // namespace pelsupport
