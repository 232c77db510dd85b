// Processes, paths and the running executable on Windows. Programs start
// through CreateProcessW with a command line built by the C run-time's
// quoting rules; the child inherits only the handles meant for it.
#include <array>
#include <thread>

#include "platform/os/windows/win_util.hpp"

namespace fs = std::filesystem;

namespace zelk::os {

namespace {

using win::Handle;

// A pipe whose read end stays here and whose write end the child inherits.
struct Pipe {
    Handle read, write;
};

Result<Pipe> make_pipe() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 0)) return std::unexpected(win::last_error_text());
    Pipe pipe{Handle(r), Handle(w)};
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    return pipe;
}

Result<Handle> open_null(bool for_writing) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE h = CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error_text());
    return Handle(h);
}

void drain(HANDLE pipe, std::string* into) {
    std::array<char, 4096> buffer;
    DWORD n = 0;
    while (ReadFile(pipe, buffer.data(), DWORD(buffer.size()), &n, nullptr) && n > 0)
        if (into) into->append(buffer.data(), n);
}

// Starts the planned program. With `stdio`, its three standard handles are
// those and they are the only handles it inherits; without, it inherits none.
Result<PROCESS_INFORMATION> start(const win::Launch& launch, const std::array<HANDLE, 3>* stdio) {
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    std::vector<char> attributes_storage;
    DWORD flags = launch.creation_flags;
    HANDLE inherited[3] = {};
    if (stdio) {
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = (*stdio)[0];
        startup.StartupInfo.hStdOutput = (*stdio)[1];
        startup.StartupInfo.hStdError = (*stdio)[2];
        // Only these handles go to the child, so that a pipe of another
        // thread's child never keeps this child's output open.
        std::size_t count = 0;
        for (HANDLE h : *stdio) {
            bool seen = false;
            for (std::size_t i = 0; i < count; ++i) seen = seen || inherited[i] == h;
            if (!seen) inherited[count++] = h;
        }
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes_storage.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_storage.data());
        if (InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, count * sizeof(HANDLE),
                                          nullptr, nullptr)) {
                startup.lpAttributeList = list;
                flags |= EXTENDED_STARTUPINFO_PRESENT;
            } else {
                DeleteProcThreadAttributeList(list);
            }
        }
    }
    // The extended form only when the attribute list is there.
    startup.StartupInfo.cb = startup.lpAttributeList ? sizeof startup : sizeof startup.StartupInfo;
    std::wstring line = launch.command_line;
    PROCESS_INFORMATION process{};
    const wchar_t* folder = launch.current_folder.empty() ? nullptr : launch.current_folder.c_str();
    const BOOL ok = CreateProcessW(launch.application.c_str(), line.data(), nullptr, nullptr, stdio ? TRUE : FALSE,
                                   flags, nullptr, folder, &startup.StartupInfo, &process);
    const DWORD error = ok ? 0 : GetLastError();
    if (startup.lpAttributeList) DeleteProcThreadAttributeList(startup.lpAttributeList);
    if (!ok) return std::unexpected(win::error_text(error));
    return process;
}

}  // namespace

Result<ProcessOutcome> run_and_wait(const std::string& program, const std::vector<std::string>& args,
                                    SpawnOptions options) {
    auto launch = win::plan_launch(program, args, options);
    if (!launch) return std::unexpected(launch.error());
    return win::run_planned(*launch, options.capture_output);
}

Status start_detached(const std::string& program, const std::vector<std::string>& args, SpawnOptions options) {
    auto launch = win::plan_launch(program, args, options);
    if (!launch) return std::unexpected(launch.error());
    return win::start_planned(*launch);
}

Result<ProcessOutcome> win::run_planned(const Launch& launch, bool capture_output) {
    SpawnOptions options{.capture_output = capture_output};
    auto input = open_null(false);
    if (!input) return std::unexpected(input.error());
    Pipe out, err;
    Handle null_out;
    if (options.capture_output) {
        auto o = make_pipe();
        if (!o) return std::unexpected(o.error());
        auto e = make_pipe();
        if (!e) return std::unexpected(e.error());
        out = std::move(*o);
        err = std::move(*e);
    } else {
        auto n = open_null(true);
        if (!n) return std::unexpected(n.error());
        null_out = std::move(*n);
    }
    const std::array<HANDLE, 3> stdio = options.capture_output
                                            ? std::array<HANDLE, 3>{input->get(), out.write.get(), err.write.get()}
                                            : std::array<HANDLE, 3>{input->get(), null_out.get(), null_out.get()};
    auto process = start(launch, &stdio);
    // The child holds its own copies now; ours must go so that the pipes end with it.
    out.write.reset();
    err.write.reset();
    if (!process) return std::unexpected(process.error());
    Handle process_handle(process->hProcess);
    CloseHandle(process->hThread);

    ProcessOutcome outcome;
    if (options.capture_output) {
        // Standard error is read beside standard output, so a chatty child
        // never blocks on a full pipe; its text is dropped.
        std::thread error_reader([h = err.read.get()] { drain(h, nullptr); });
        drain(out.read.get(), &outcome.output);
        error_reader.join();
    }
    if (WaitForSingleObject(process_handle.get(), INFINITE) != WAIT_OBJECT_0)
        return std::unexpected(win::last_error_text());
    DWORD code = 0;
    if (!GetExitCodeProcess(process_handle.get(), &code)) return std::unexpected(win::last_error_text());
    outcome.exit_code = int(code);
    return outcome;
}

Status win::start_planned(const Launch& launch) {
    auto process = start(launch, nullptr);
    if (!process) return std::unexpected(process.error());
    // Released at once; nothing waits for it.
    CloseHandle(process->hThread);
    CloseHandle(process->hProcess);
    return {};
}

Result<fs::path> current_exe() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (n == 0) return std::unexpected(win::last_error_text());
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer);
        }
        if (buffer.size() >= 32768) return std::unexpected(win::error_text(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

}  // namespace zelk::os
