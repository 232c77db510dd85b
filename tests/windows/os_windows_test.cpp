// The Windows OS layer against the real system (Wine's registry, DPAPI,
// file system and process start).
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/path_text.hpp"
#include "device/device_token.hpp"
#include "device/machine_id.hpp"
#include "lib/autostart.hpp"
#include "platform/os/os.hpp"
#include "platform/os/windows/forms.hpp"
#include "platform/os/windows/win_util.hpp"
#include "win_test_support.hpp"

namespace zelk::os {
namespace {

namespace fs = std::filesystem;
using test::registry_string;
using test::ScratchDir;

// Exercises the Windows OS layer against the live system: the machine GUID read through reg and
// turned into the machine id, the autostart Run value, process starts and launch plans, known
// folders, canonical paths, exclusive creation and claims on files, the PrivateDir folder with its
// access-list and link checks, and DPAPI protection. The tests check the layer's work by reading
// the registry and access lists directly through Win32 calls, and most work inside a ScratchDir of
// their own. Where the file system cannot keep an access list or make a junction, the test is
// skipped instead of failed.
constexpr const wchar_t* kCryptographyKey = L"SOFTWARE\\Microsoft\\Cryptography";
constexpr const wchar_t* kRunKeyW = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The echo helper beside the test executable: prints each argument on a line
// of its own, a marker on standard error, and exits with the code that its
// first argument names.
std::string echo_helper() { return path_to_utf8(current_exe()->parent_path() / "zelk_echo_args.exe"); }

// Splits a command line the way CommandLineToArgvW does, program name first, and narrows each
// piece to UTF-8; the array is a single allocation, released with LocalFree once copied.
std::vector<std::string> parse_command_line(const std::wstring& line) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(win::narrow(argv[i]));
    LocalFree(argv);
    return out;
}

// Three readings must agree on one GUID: the registry value read from the 64-bit view,
// read_machine_identifier, and the machine id computed end to end, then the same id twice through
// run_machine_id with one cache.
TEST(WindowsReg, MachineGuidThroughRegMatchesTheRegistry) {
    const auto expected = registry_string(HKEY_LOCAL_MACHINE, kCryptographyKey, L"MachineGuid", RRF_SUBKEY_WOW6464KEY);
    ASSERT_TRUE(expected) << "the prefix has no MachineGuid";
    const auto text = read_machine_identifier();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, win::narrow(*expected));

    // End to end: the command's computation gives the digest of that GUID.
    const auto id = device::compute_machine_id();
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, device::machine_id_from_guid(win::narrow(*expected)));
    // The machine id is a text of exactly 64 characters.
    EXPECT_EQ(id->size(), 64u);

    // The command: reg runs on a pool thread and the answer is cached.
    device::MachineIdCache cache;
    std::vector<std::thread> pool;
    // spawn starts a real thread for each task and keeps it in pool, so the test can join every
    // thread it started.
    const auto spawn = [&](std::function<void()> work) { pool.emplace_back(std::move(work)); };
    std::vector<fw::Json> answers;
    // Two rounds share one cache, so the second answer must equal the first whether it is read
    // again or served from the cache.
    for (int i = 0; i < 2; ++i) {
        fw::Json answer;
        device::run_machine_id(spawn, cache, read_machine_identifier, fw::Resolver([&answer](bool ok, fw::Json value) {
                                   EXPECT_TRUE(ok);
                                   answer = std::move(value);
                               }));
        // Joining every started thread here means the work handed to spawn has finished before
        // answer is read.
        for (auto& t : pool) t.join();
        // Cleared so the next round does not join finished threads again, which std::thread
        // refuses for a thread no longer joinable.
        pool.clear();
        answers.push_back(answer);
    }
    EXPECT_EQ(answers[0], fw::Json(*id));
    EXPECT_EQ(answers[1], fw::Json(*id));
}

// reg query on a missing key still starts and ends normally, so run_and_wait succeeds and the
// failure shows only as a non-zero exit code.
TEST(WindowsReg, MissingValueIsANonZeroExit) {
    auto run = run_and_wait("reg", {"query", "HKCU\\Software\\ZelkChatTestNoSuchKey", "/v", "Nothing"},
                            {.capture_output = true, .no_window = true});
    ASSERT_TRUE(run) << run.error();
    EXPECT_NE(run->exit_code, 0);
}

// The Run value: written, read and deleted through reg, seen in the registry.
TEST(WindowsAutostart, RunValueRoundTrip) {
    const auto exe = host::client_exe_path();
    ASSERT_TRUE(exe) << exe.error();
    // Each run begins by disabling, whatever an earlier run left, and the setter's result must
    // match the state asked for.
    ASSERT_EQ(host::set_desktop_autostart_enabled(false), false);
    EXPECT_EQ(host::get_desktop_autostart_enabled(), false);
    EXPECT_FALSE(registry_string(HKEY_CURRENT_USER, kRunKeyW, L"ZelkChat"));

    ASSERT_EQ(host::set_desktop_autostart_enabled(true), true);
    // The value is the client's path in double quotes, so a path with spaces is read as one
    // program.
    EXPECT_EQ(registry_string(HKEY_CURRENT_USER, kRunKeyW, L"ZelkChat"), win::widen("\"" + *exe + "\""));
    EXPECT_EQ(host::get_desktop_autostart_enabled(), true);
    // Enabling again overwrites without asking.
    EXPECT_EQ(host::set_desktop_autostart_enabled(true), true);

    // Another copy's value does not count as enabled.
    HKEY run;
    // The value is rewritten directly under the same name, now naming another copy's path.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kRunKeyW, 0, KEY_SET_VALUE, &run), ERROR_SUCCESS);
    const std::wstring other = L"\"C:\\Other Place\\ZelkChat.exe\"";
    RegSetValueExW(run, L"ZelkChat", 0, REG_SZ, reinterpret_cast<const BYTE*>(other.c_str()),
                   DWORD((other.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(run);
    // Only a value naming this client's own path counts as enabled.
    EXPECT_EQ(host::get_desktop_autostart_enabled(), false);

    EXPECT_EQ(host::set_desktop_autostart_enabled(false), false);
    EXPECT_FALSE(registry_string(HKEY_CURRENT_USER, kRunKeyW, L"ZelkChat"));
    EXPECT_EQ(host::get_desktop_autostart_enabled(), false);
    // Disabling a missing value is not an error.
    EXPECT_EQ(host::set_desktop_autostart_enabled(false), false);
}

// The echo helper prints each argument on its own line, so the captured output must be the
// arguments joined with newlines, with standard error left out, and the exit code comes from the
// first argument.
TEST(WindowsProcess, ArgumentsArriveIntactAndOutputIsCaptured) {
    const std::vector<std::string> args = {"7",
                                           "",
                                           "a b",
                                           "tab\there",
                                           "C:\\Program Files\\",
                                           "say \"hi\"",
                                           "a\\\\\"b",
                                           "\"C:\\x y\\z.exe\"",
                                           "%PATH% & | < >",
                                           "汉字 ünï"};
    for (const bool no_window : {false, true}) {
        auto run = run_and_wait(echo_helper(), args, {.capture_output = true, .no_window = no_window});
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->exit_code, 7);
        std::string expected;
        for (const auto& a : args) expected += a + "\n";
        EXPECT_EQ(run->output, expected) << "standard error is dropped, standard output kept";
    }
    // Without capture nothing is collected; the exit code still is.
    auto quiet = run_and_wait(echo_helper(), {"3", "x"});
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_EQ(quiet->exit_code, 3);
    EXPECT_EQ(quiet->output, "");
}

TEST(WindowsProcess, CommandLinesReadBackAsTheArguments) {
    const std::vector<std::string> args = {"",           "a b",   "C:\\Program Files\\",
                                           "x\\\\\"y\\", "\"q\"", "\\\\server\\share\\"};
    // Only the quoting is tested here: no process starts, and the child's reading of the line is
    // done by CommandLineToArgvW.
    auto line = windows::command_line("prog", args);
    auto parsed = parse_command_line(win::widen(line));
    ASSERT_EQ(parsed.size(), args.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(parsed[i + 1], args[i]) << i;
}

// A program that cannot be found fails both run_and_wait and start_detached, and run_and_wait's
// error text carries the system code 2.
TEST(WindowsProcess, UnknownProgramsFailWithTheSystemText) {
    auto run = run_and_wait("zelk-no-such-program", {});
    ASSERT_FALSE(run);
    EXPECT_NE(run.error().find("os error 2"), std::string::npos) << run.error();
    auto started = start_detached("zelk-no-such-program", {});
    EXPECT_FALSE(started);
}

// resolve_program must take reg from the system folder even when the current folder holds a
// reg.exe of its own.
TEST(WindowsProcess, SystemProgramsComeFromTheSystemFolders) {
    ScratchDir dir;
    // A planted reg.exe in the current folder is never the one started.
    std::filesystem::copy_file(echo_helper(), dir.path() / "reg.exe");
    wchar_t old_dir[MAX_PATH + 1];
    // MAX_PATH + 1 characters leave room for the terminating null of a path of full length.
    GetCurrentDirectoryW(MAX_PATH + 1, old_dir);
    SetCurrentDirectoryW(dir.path().c_str());
    auto reg = win::resolve_program("reg");
    // Restored before the assertion so a failure does not strand later tests in the scratch
    // folder.
    SetCurrentDirectoryW(old_dir);
    ASSERT_TRUE(reg) << reg.error();
    wchar_t system[MAX_PATH + 1];
    GetSystemDirectoryW(system, MAX_PATH + 1);
    EXPECT_EQ(_wcsicmp(reg->c_str(), (std::wstring(system) + L"\\reg.exe").c_str()), 0) << win::narrow(*reg);
}

// Plans the installer handover without starting it, checking the creation flags, the resolved
// program and the exact argument list, then starts it once for real; explorer and rundll32 plans
// are checked the same way.
TEST(WindowsHandover, StartsAHiddenPowerShellWithTheScript) {
    const fs::path installer = L"C:\\users\\O'Brien\\ZelkChatUpdate\\ZelkChat-2.1-setup.exe";
    // The path holds an apostrophe, so the script's quoting of the installer path is put to the
    // test.
    const std::string script = windows::handover_script(4242, path_to_utf8(installer));
    auto plan = win::plan_launch("powershell", windows::handover_args(script), {.no_window = true});
    ASSERT_TRUE(plan) << plan.error();
    // Asking for no window must give CREATE_NO_WINDOW and no other creation flag.
    EXPECT_EQ(plan->creation_flags, DWORD(CREATE_NO_WINDOW));
    // Only the file name is compared, whatever folder powershell.exe was found in.
    EXPECT_TRUE(fs::path(plan->application).filename() == L"powershell.exe") << win::narrow(plan->application);
    EXPECT_EQ(parse_command_line(plan->command_line),
              (std::vector<std::string>{"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle",
                                        "Hidden", "-Command", script}));
    // In a single-quoted PowerShell string an apostrophe is written twice, so O'Brien must appear
    // as O''Brien.
    EXPECT_NE(script.find("'C:\\users\\O''Brien\\ZelkChatUpdate\\ZelkChat-2.1-setup.exe'"), std::string::npos);
    // The stub PowerShell here starts and exits; the call itself must succeed.
    EXPECT_TRUE(start_installer_handover(current_pid(), installer));

    // The other programs keep the default creation flags.
    auto reveal = win::plan_launch("explorer", {windows::reveal_argument("C:\\a b\\c.txt")}, {});
    ASSERT_TRUE(reveal) << reveal.error();
    // Without no_window the creation flags stay 0.
    EXPECT_EQ(reveal->creation_flags, 0u);
    EXPECT_EQ(parse_command_line(reveal->command_line),
              (std::vector<std::string>{"explorer", "/select,C:\\a b\\c.txt"}));
    // The URL's ampersand and quotes must reach rundll32 unchanged as a single argument.
    auto link = win::plan_launch("rundll32", windows::open_url_args("https://a.example/?q=1&r=\"x\""), {});
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(link->creation_flags, 0u);
    EXPECT_EQ(parse_command_line(link->command_line),
              (std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler", "https://a.example/?q=1&r=\"x\""}));
}

// The downloads folder must be absolute and the roaming folder must exist; temp_dir follows TMP.
TEST(WindowsFolders, KnownAndTemporaryFolders) {
    const auto downloads = downloads_dir();
    ASSERT_TRUE(downloads) << downloads.error();
    EXPECT_TRUE(downloads->is_absolute());
    const auto roaming = roaming_app_data_dir();
    ASSERT_TRUE(roaming) << roaming.error();
    EXPECT_TRUE(fs::is_directory(*roaming));

    ScratchDir dir;
    // TMP is pointed at the scratch folder with a trailing backslash, which temp_dir must drop.
    test::EnvScope tmp(L"TMP", dir.path().wstring() + L"\\");
    EXPECT_EQ(temp_dir(), dir.path()) << "the final backslash is dropped";
}

// canonical_path must map changed case, forward slashes, dot and dot-dot segments, and the
// long-path prefix, all naming one file, to one path that has no long-path prefix itself.
TEST(WindowsFiles, OneCanonicalPathForManySpellings) {
    ScratchDir dir;
    fs::create_directories(dir.path() / "Sub Folder");
    const fs::path file = dir.path() / "Sub Folder" / "File.txt";
    test::write_file(file, "x");
    const auto expected = canonical_path(file);
    ASSERT_TRUE(expected) << expected.error();
    EXPECT_FALSE(expected->native().starts_with(L"\\\\?\\"));

    std::wstring upper = file.native();
    // Every character upper-cased, so the spelling differs from the stored name only in case.
    for (auto& c : upper) c = wchar_t(towupper(c));
    std::wstring slashes = file.native();
    for (auto& c : slashes)
        if (c == L'\\') c = L'/';
    const std::vector<fs::path> spellings = {file,
                                             fs::path(upper),
                                             fs::path(slashes),
                                             dir.path() / "Sub Folder" / "." / "File.txt",
                                             dir.path() / "Sub Folder" / ".." / "Sub Folder" / "File.txt",
                                             fs::path(L"\\\\?\\" + file.native())};
    for (const auto& spelling : spellings) {
        const auto got = canonical_path(spelling);
        ASSERT_TRUE(got) << path_to_utf8(spelling) << ": " << got.error();
        EXPECT_EQ(*got, *expected) << path_to_utf8(spelling);
    }
    // A file that does not exist has no canonical path.
    EXPECT_FALSE(canonical_path(dir.path() / "missing.txt"));
    // A folder spelled in lower case gives the parent of the canonical file path, so the canonical
    // form has the folder's stored case, Sub Folder.
    const auto folder = canonical_path(dir.path() / "sub folder");
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, expected->parent_path());
}

// create_new_file succeeds once per name, rename_no_replace never overwrites, write_file_synced
// and replace_file swap contents in, and open_file handles a non-ASCII name.
TEST(WindowsFiles, ExclusiveCreationAndNoReplaceMoves) {
    ScratchDir dir;
    const fs::path a = dir.path() / "a.txt", b = dir.path() / "b.txt";
    auto file = create_new_file(a);
    ASSERT_TRUE(file) << file.error().message;
    const std::string data = "hello";
    ASSERT_TRUE(file->write_all(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
    ASSERT_TRUE(file->close());
    auto again = create_new_file(a);
    ASSERT_FALSE(again);
    // The error's exists flag tells an existing name apart from other failures.
    EXPECT_TRUE(again.error().exists);

    test::write_file(b, "keep");
    auto moved = rename_no_replace(a, b);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().exists);
    // The refused move leaves the target's contents as they were.
    EXPECT_EQ(test::read_file(b), "keep");
    ASSERT_TRUE(rename_no_replace(a, dir.path() / "c.txt"));
    EXPECT_EQ(test::read_file(dir.path() / "c.txt"), "hello");

    // Synced writes and atomic replacement.
    ASSERT_TRUE(write_file_synced(dir.path() / "d.tmp", "new"));
    // d.tmp is moved over b, so b gets the new text and d.tmp is gone.
    ASSERT_TRUE(replace_file(dir.path() / "d.tmp", b));
    EXPECT_EQ(test::read_file(b), "new");
    EXPECT_FALSE(fs::exists(dir.path() / "d.tmp"));

    // Wide names through the C run-time.
    const fs::path wide = dir.path() / L"\u6c49\u5b57.bin";
    // A name of non-ASCII characters must round-trip through open_file and back through the
    // reading helper.
    std::FILE* f = open_file(wide, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("z", f);
    std::fclose(f);
    EXPECT_EQ(test::read_file(wide), "z");
}

// A running writer's claim keeps every other writer out, even once its file
// is closed, and does not stop it moving the file; a leftover is taken over.
TEST(WindowsFiles, ClaimedFilesHaveOneWriter) {
    ScratchDir dir;
    const fs::path partial = dir.path() / "doc.pdf.zcdownload";
    // claim_file returns both a file and a claim; the claim, not the open file, keeps other
    // writers out.
    auto first = claim_file(partial);
    ASSERT_TRUE(first) << first.error().message;
    const std::string data = "first";
    ASSERT_TRUE(first->file.write_all(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
    auto second = claim_file(partial);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().exists) << second.error().message;
    ASSERT_TRUE(first->file.close());
    // Closing the file does not end the claim; only the release further down does.
    EXPECT_FALSE(claim_file(partial)) << "the claim outlives the closed file";
    EXPECT_EQ(test::read_file(partial), "first");
    // The claiming writer may still move its own file to the final name.
    ASSERT_TRUE(rename_no_replace(partial, dir.path() / "doc.pdf")) << "the writer moves its file while it holds it";
    first->claim.release();
    EXPECT_EQ(test::read_file(dir.path() / "doc.pdf"), "first");

    // A leftover nobody holds is taken over, emptied; a folder never is.
    test::write_file(partial, "leftover");
    // A leftover that nobody claims is taken over and truncated to zero bytes.
    auto taken = claim_file(partial);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(fs::file_size(partial), 0u);
    (void)taken->file.close();
    taken->claim.release();
    fs::create_directory(dir.path() / "dir.zcdownload");
    // A folder with the claimed name is refused, reported as existing.
    auto folder = claim_file(dir.path() / "dir.zcdownload");
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().exists);
}

// ---- private folders -------------------------------------------------------------------------

std::string read_all(std::FILE* f) {
    std::string out;
    char buffer[256];
    // Reads 256-byte blocks until fread returns 0, at end of file or on error, appending exactly
    // the bytes each call returned.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
    return out;
}

bool write_text(const Result<FilePtr>& file, std::string_view text) {
    // False when the file did not open or fewer bytes than the text were written.
    return file && std::fwrite(text.data(), 1, text.size(), file->get()) == text.size();
}

// The SIDs that the folder's access list allows anything.
std::vector<std::string> allowed_sids(const fs::path& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::vector<std::string> out;
    // On failure the single entry "(unreadable)" matches no SID, so checks against the result fail
    // visibly.
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS)
        return {"(unreadable)"};
    // A null list yields no entries, so the result is empty.
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        // Only access-allowed entries count; denying and other entries are skipped.
        if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        LPWSTR text = nullptr;
        // SidStart is where the entry's SID begins inside the entry.
        if (ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text)) {
            out.push_back(win::narrow(text));
            LocalFree(text);
        }
    }
    // dacl points into sd, so freeing sd releases both.
    LocalFree(sd);
    return out;
}

// Returns the process user's SID as text, or an empty string when the token information or the
// conversion fails.
std::string current_user_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    char buffer[256];
    DWORD size = sizeof buffer;
    std::string out;
    LPWSTR text = nullptr;
    if (GetTokenInformation(token, TokenUser, buffer, size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
        out = win::narrow(text);
        LocalFree(text);
    }
    CloseHandle(token);
    return out;
}

// PrivateDir::open must make or take only an absolute folder, give it an access list for the
// current user alone, confine create_new, open_read, rename and remove to plain files directly
// inside it, and hold the folder in place while it lives.
TEST(WindowsPrivateDir, FilesLiveInsideTheHeldFolder) {
    ScratchDir dir;
    const fs::path path = dir.path() / "base" / "ZelkChatUpdate";
    EXPECT_FALSE(PrivateDir::open(path, false)) << "a missing folder is not made without being asked";
    // A relative path is refused even when creation is asked for.
    EXPECT_FALSE(PrivateDir::open(fs::path("relative") / "ZelkChatUpdate", true));
    {
        auto held = PrivateDir::open(path, true);
        ASSERT_TRUE(held) << held.error();
        // canonical() must be the same path that canonical_path gives for the folder.
        EXPECT_EQ(held->canonical(), canonical_path(path));
        // The new folder lets the current user in, and no other user or group
        // (Wine adds the system account, S-1-5-18, to what it reports).
        const auto sids = allowed_sids(path);
        EXPECT_NE(std::find(sids.begin(), sids.end(), current_user_sid()), sids.end());
        // Every allowed SID must be the current user or the system account, so no other user or
        // group gets in.
        for (const auto& sid : sids) EXPECT_TRUE(sid == current_user_sid() || sid == "S-1-5-18") << sid;

        ASSERT_TRUE(write_text(held->create_new("one.exe"), "first"));
        EXPECT_FALSE(held->create_new("one.exe")) << "never over an existing file";
        {
            auto read = held->open_read("one.exe");
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read_all(read->get()), "first");
        }
        test::write_file(path / "two.exe", "second");
        ASSERT_TRUE(held->rename("one.exe", "two.exe"));
        EXPECT_EQ(test::read_file(path / "two.exe"), "first") << "the rename replaces";
        EXPECT_FALSE(fs::exists(path / "one.exe"));
        {
            // Removing a file that is open for reading works, as on Linux.
            auto read = held->open_read("two.exe");
            ASSERT_TRUE(read);
            ASSERT_TRUE(held->remove("two.exe"));
        }
        EXPECT_FALSE(fs::exists(path / "two.exe"));
        // Removing a file that is already gone fails.
        EXPECT_FALSE(held->remove("two.exe"));

        fs::create_directory(path / "sub");
        // remove, open_read and rename all refuse a subfolder and leave it in place.
        EXPECT_FALSE(held->remove("sub"));
        EXPECT_FALSE(held->open_read("sub"));
        EXPECT_FALSE(held->rename("sub", "other"));
        EXPECT_TRUE(fs::is_directory(path / "sub"));
        // Each name would leave the folder or reach something other than a plain file in it:
        // empty, dot names, either separator, an alternate data stream, a drive-relative path, and
        // a climb to the parent.
        for (const char* name : {"", ".", "..", "a\\b", "a/b", "x.exe:stream", "C:x.exe", "..\\escape.exe"}) {
            EXPECT_FALSE(held->create_new(name)) << name;
            EXPECT_FALSE(held->open_read(name)) << name;
            EXPECT_FALSE(held->remove(name)) << name;
        }
        // Nothing was created above the held folder by the climbing name.
        EXPECT_FALSE(fs::exists(dir.path() / "base" / "escape.exe"));

        // While held, the folder cannot be moved away or replaced.
        EXPECT_FALSE(MoveFileW(path.c_str(), (dir.path() / "moved").c_str()));
        EXPECT_TRUE(fs::is_directory(path));
    }
    EXPECT_TRUE(MoveFileW(path.c_str(), (dir.path() / "moved").c_str())) << "let go at the end of its life";
}

// A folder whose list lets others add or remove entries is never used.
TEST(WindowsPrivateDir, AFolderOthersMayChangeIsRefused) {
    ScratchDir dir;
    const fs::path path = dir.path() / "ZelkChatUpdate";
    // Made with no security of its own, so it takes what the scratch folder passes down and must
    // first be accepted.
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
    ASSERT_TRUE(PrivateDir::open(path, false)) << "a folder made as usual in the temporary folder";

    PSID everyone = nullptr;
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    // The world SID with one sub-authority is the group Everyone, S-1-1-0.
    ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    EXPLICIT_ACCESSW grant{};
    grant.grfAccessPermissions = FILE_ALL_ACCESS;
    grant.grfAccessMode = GRANT_ACCESS;
    grant.grfInheritance = NO_INHERITANCE;
    grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    grant.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
    PACL acl = nullptr;
    // With no old list given, the new list holds just this one entry granting Everyone full
    // access.
    ASSERT_EQ(SetEntriesInAclW(1, &grant, nullptr, &acl), DWORD(ERROR_SUCCESS));
    const DWORD set = SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, acl, nullptr);
    LocalFree(acl);
    FreeSid(everyone);
    ASSERT_EQ(set, DWORD(ERROR_SUCCESS));
    const auto sids = allowed_sids(path);
    // Before asserting the refusal, checks that Everyone really appears in the stored list.
    if (std::find(sids.begin(), sids.end(), "S-1-1-0") == sids.end())
        GTEST_SKIP() << "the file system did not keep the access list";
    auto opened = PrivateDir::open(path, false);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("can be changed by other users"), std::string::npos) << opened.error();
    EXPECT_FALSE(PrivateDir::open(path, true)) << "an existing folder is not repaired";
}

// Makes `link` a junction to the folder `target`; false where the system cannot.
bool make_junction(const fs::path& link, const fs::path& target) {
    // The link must first exist as an empty folder to hold a mount point.
    if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened at all, and FILE_FLAG_OPEN_REPARSE_POINT
    // opens the link itself rather than what it points at.
    win::Handle h(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return false;
    const std::wstring substitute = L"\\??\\" + target.native();
    const std::wstring print = target.native();
    // Both names with their nulls, in bytes: for target C:\t the substitute has 8 characters and
    // the print name 4, so names is (9 + 5) * 2 = 28.
    const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    // The mount-point form of the reparse data.
    std::vector<std::uint8_t> buffer(8 + 8 + names);
    auto put16 = [&](std::size_t at, std::size_t v) {
        buffer[at] = std::uint8_t(v);
        buffer[at + 1] = std::uint8_t(v >> 8);
    };
    const std::uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, 4);
    // The data length counts all that follows the 8-byte header, 36 in the C:\t example.
    put16(4, 8 + names);
    // Offsets count from the start of the names; lengths leave out the null, so the print name's
    // offset is the substitute's length plus its null.
    put16(8, 0);
    put16(10, substitute.size() * sizeof(wchar_t));
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, print.size() * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    const bool made = DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buffer.data(), DWORD(buffer.size()), nullptr, 0,
                                      &returned, nullptr);
    // The handle is closed before a failed link folder is removed.
    h.reset();
    if (!made) RemoveDirectoryW(link.c_str());
    return made;
}

// A junction at the folder's own path is refused with or without creation, and one planted inside
// a held folder is neither read nor written through.
TEST(WindowsPrivateDir, JunctionsAndLinksAreNeverFollowed) {
    ScratchDir dir;
    const fs::path real = dir.path() / "elsewhere";
    fs::create_directory(real);
    test::write_file(real / "ZelkChat-2.1-setup.exe", "not ours");
    const fs::path link = dir.path() / "ZelkChatUpdate";
    if (!make_junction(link, real)) GTEST_SKIP() << "this system cannot make a junction: " << win::last_error_text();
    ASSERT_TRUE(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
    for (const bool create : {false, true}) {
        auto opened = PrivateDir::open(link, create);
        ASSERT_FALSE(opened) << "create=" << create;
        EXPECT_NE(opened.error().find("is not a folder (or is a link)"), std::string::npos) << opened.error();
    }

    // A link planted inside a held folder is neither read nor written through.
    fs::create_directory(dir.path() / "held");
    auto held = PrivateDir::open(dir.path() / "held", false);
    ASSERT_TRUE(held) << held.error();
    // Made inside the held folder after it was opened, so only the per-file checks can catch it.
    ASSERT_TRUE(make_junction(dir.path() / "held" / "inner", real));
    EXPECT_FALSE(held->open_read("inner"));
    EXPECT_FALSE(held->create_new("inner"));
    // The target's file keeps its text, so nothing was written through the junction.
    EXPECT_EQ(test::read_file(real / "ZelkChat-2.1-setup.exe"), "not ours");
}

// A secret protected for one owner must come back unchanged, must not appear in the blob, and must
// fail to come back once the blob is altered or too short.
TEST(WindowsProtection, DpapiRoundTripAndTamper) {
    const std::string secret = "zc_0123456789.abcdef";
    const std::span data(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
    const ProtectionOwner owner{"app.zelk.chat", "ZelkChat"};
    auto blob = protect_for_user(data, owner);
    ASSERT_TRUE(blob) << blob.error();
    // The plaintext must not appear anywhere in the blob's bytes.
    EXPECT_EQ(std::string(blob->begin(), blob->end()).find(secret), std::string::npos);
    auto plain = unprotect_for_user(*blob, owner);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), secret);

    auto changed = *blob;
    // Flipping bits of one middle byte must make unprotection fail, as must a blob of just 3
    // bytes.
    changed[changed.size() / 2] ^= 0x5A;
    EXPECT_FALSE(unprotect_for_user(changed, owner));
    EXPECT_FALSE(unprotect_for_user(std::vector<std::uint8_t>{1, 2, 3}, owner));
}

}  // namespace
}  // namespace zelk::os
