#include "platform/Console.h"

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "platform/Win32_windows.h"

// The updater is a GUI program: started from cmd it has no console of its own, so it attaches to
// the parent's (AttachConsole(ATTACH_PARENT_PROCESS)) for the standard handles it was not given.
// Text goes to a real console as UTF-16 (WriteConsoleW, whatever its code page), and to a pipe or a
// file as UTF-8 bytes, the same bytes the Linux build writes. Windows has no SIGPIPE: a write to a
// closed pipe only fails. Ctrl-C, Ctrl-Break and the console's closing are the stop requests. The C
// runtime's streams write bytes unchanged (no "\r\n" for "\n"), and a console shows them as UTF-8.

namespace Velmora::Platform {
namespace {

std::atomic<int> g_stopSignal{0};

BOOL WINAPI OnConsoleControl(DWORD event) {
    const int signal = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
    int none = 0;
    // The first request is taken; a second one goes on to the default handler, which ends the
    // process at once.
    return g_stopSignal.compare_exchange_strong(none, signal) ? TRUE : FALSE;
}

bool Missing(HANDLE handle) { return handle == nullptr || handle == INVALID_HANDLE_VALUE; }

}  // namespace

ConsoleOutput ConsoleOutput::StandardOutput() { return ConsoleOutput(AsNative(::GetStdHandle(STD_OUTPUT_HANDLE))); }

ConsoleOutput ConsoleOutput::StandardError() { return ConsoleOutput(AsNative(::GetStdHandle(STD_ERROR_HANDLE))); }

bool ConsoleOutput::IsTerminal() const {
    DWORD mode = 0;
    return !Missing(AsHandle(m_native)) && ::GetConsoleMode(AsHandle(m_native), &mode) != 0;
}

bool ConsoleOutput::Write(const std::string& text) const {
    const HANDLE handle = AsHandle(m_native);
    if (Missing(handle)) return false;
    if (text.empty()) return true;
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) {
        const std::wstring wide = Widen(text);
        for (std::size_t done = 0; done < wide.size();) {
            DWORD written = 0;
            if (!::WriteConsoleW(handle, wide.data() + done, static_cast<DWORD>(wide.size() - done), &written, nullptr) ||
                written == 0) {
                return false;
            }
            done += written;
        }
        return true;
    }
    for (std::size_t done = 0; done < text.size();) {
        DWORD written = 0;
        if (!::WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr) ||
            written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

void OpenStandardDescriptors() {
    struct Standard {
        DWORD which;
        std::FILE* stream;
        const char* console;
        const char* mode;
    };
    const Standard standards[] = {{STD_INPUT_HANDLE, stdin, "CONIN$", "r"},
                                  {STD_OUTPUT_HANDLE, stdout, "CONOUT$", "w"},
                                  {STD_ERROR_HANDLE, stderr, "CONOUT$", "w"}};
    bool missing = false;
    for (const Standard& one : standards) missing = missing || Missing(::GetStdHandle(one.which));
    if (missing && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
        for (const Standard& one : standards) {
            if (!Missing(::GetStdHandle(one.which))) continue;
            // The C runtime's stream and the process's handle both lead to the parent's console.
            if (std::freopen(one.console, one.mode, one.stream) == nullptr) continue;
            const intptr_t handle = ::_get_osfhandle(::_fileno(one.stream));
            if (handle != -1) ::SetStdHandle(one.which, reinterpret_cast<HANDLE>(handle));
        }
    }
    ::SetConsoleOutputCP(CP_UTF8);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

void IgnoreBrokenPipes() {}

void RequestStops() { ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE); }

bool StopRequested() { return g_stopSignal.load() != 0; }

int StopSignal() { return g_stopSignal.load(); }

}  // namespace Velmora::Platform
