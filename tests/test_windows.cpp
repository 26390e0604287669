// What a 32-bit Windows host does to the calling thread's floating-point state, and the
// module entry as the loader calls it.
#include <float.h>
#include <gtest/gtest.h>
#include <xmmintrin.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winver.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/plugin_api.hpp"
#include "support/tile_cases.hpp"

using namespace testing_support;

namespace {

// Only the two control registers are held, as read by fnstcw and stmxcsr. mxcsr also carries
// sticky exception flags beside its rounding and mask bits, so equality fails if code merely
// raises a flag that was clear before, even when its rounding mode is untouched.
struct FpState {
    unsigned x87;
    unsigned mxcsr;
    bool operator==(const FpState& o) const { return x87 == o.x87 && mxcsr == o.mxcsr; }
};

FpState read_fp_state() {
    unsigned short cw = 0;
    // fnstcw stores the 16-bit control word without first checking for pending x87 exceptions, so
    // taking the reading cannot itself trap.
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return {cw, _mm_getcsr()};
}

// The state host code sets up: x87 at 24-bit precision rounding down, SSE rounding down.
void set_host_fp_state() {
    // Each call changes only the bits in its mask, so the exception masks stay as they were. 24
    // bits is the significand of a float: x87 sums that need double precision lose their low bits
    // under this setting.
    _controlfp(_PC_24, _MCW_PC);
    _controlfp(_RC_DOWN, _MCW_RC);
    _MM_SET_ROUNDING_MODE(_MM_ROUND_DOWN);
}

// Writes both registers back whole, including the mxcsr flags, so a test that pairs this with an
// earlier read_fp_state leaves nothing behind for the tests after it.
void restore_fp_state(const FpState& s) {
    // fldcw reads a 16-bit memory operand, while the struct keeps the word widened to unsigned.
    const unsigned short cw = static_cast<unsigned short>(s.x87);
    __asm__ volatile("fldcw %0" : : "m"(cw));
    _mm_setcsr(s.mxcsr);
}

using EntryPoint = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

// For a loaded module the HMODULE is the address its image is mapped at, so the headers can be
// walked in memory. e_lfanew is the offset from that base to the NT headers, and
// AddressOfEntryPoint is likewise relative to the base. A value of zero means the module has no
// entry point, which is reported as null.
EntryPoint module_entry(HMODULE module) {
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->OptionalHeader.AddressOfEntryPoint == 0) return nullptr;
    return reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(
        const_cast<unsigned char*>(base) + nt->OptionalHeader.AddressOfEntryPoint));
}

}  // namespace

TEST(WindowsFloatingPoint, HostPrecisionAndRoundingChangeNothing) {
    const FpState original = read_fp_state();
    // The expected sweep has to be taken here, while the original state is still in force. It is
    // the plugin's own output, so the later comparison asks whether the state matters, while the
    // random cases below are held against the reference.
    const auto expected = run_pair_sweep(plugin());
    Rng rng(0x32);
    std::vector<BlendCase> blends;
    std::vector<MergeCase> merges;
    for (int i = 0; i < 300; ++i) {
        // The layouts take turns: i = 0, 1, 2 give separate, same buffer and overlapping, then i =
        // 3 starts again, so 300 rounds make 100 of each for blends and for merges.
        const Layout layout = i % 3 == 0   ? Layout::separate
                              : i % 3 == 1 ? Layout::same_buffer
                                           : Layout::overlapping;
        blends.push_back(random_blend_case(rng, layout));
        merges.push_back(random_merge_case(rng, layout));
    }
    // The copies must be made before anything runs, because both the reference and the plugin
    // write their results into the case itself.
    auto expect_b = blends;
    auto expect_m = merges;
    for (auto& c : expect_b) run_reference(c);
    for (auto& c : expect_m) run_reference(c);

    set_host_fp_state();
    const FpState host = read_fp_state();
    const auto got = run_pair_sweep(plugin());
    for (auto& c : blends) run_plugin(plugin(), c);
    for (auto& c : merges) run_plugin(plugin(), c);
    // The state is read straight after the last plugin call and restored before any expectation,
    // so the checks and their message formatting run under the normal settings.
    const FpState after = read_fp_state();
    restore_fp_state(original);

    // Guards against an empty pass: if the setup had left the x87 word alone, the comparisons
    // below would prove nothing about it.
    EXPECT_NE(host.x87, original.x87) << "the test did not change the x87 state";
    EXPECT_TRUE(after == host) << "x87 " << std::hex << host.x87 << " -> " << after.x87
                               << ", mxcsr " << host.mxcsr << " -> " << after.mxcsr;
    EXPECT_TRUE(got == expected);
    // One index serves both lists, since the loop above pushed one blend and one merge per round.
    // A result of -1 means no differing position was found.
    for (std::size_t i = 0; i < blends.size(); ++i) {
        ASSERT_EQ(first_difference(blends[i].arena, expect_b[i].arena), -1) << blends[i].describe();
        ASSERT_EQ(first_difference(merges[i].arena, expect_m[i].arena), -1) << merges[i].describe();
    }
}

TEST(WindowsModuleEntry, EveryNotificationSucceedsAndTouchesNothing) {
    const char* path = std::getenv("DOTW_PLUGIN");
    // An unset or empty variable falls back to the plain file name. GetModuleHandleA only finds a
    // module that is already loaded and adds no reference to it, so there is nothing to free
    // afterwards.
    HMODULE module = GetModuleHandleA(path && *path ? path : "dotw.dll");
    ASSERT_NE(module, nullptr);
    EntryPoint entry = module_entry(module);
    ASSERT_NE(entry, nullptr);
    const FpState original = read_fp_state();
    set_host_fp_state();
    const FpState host = read_fp_state();
    // DLL_PROCESS_DETACH is left out of the list: the module stays loaded, and the last
    // expectation still calls into it.
    const DWORD reasons[] = {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH};
    for (DWORD reason : reasons) {
        EXPECT_TRUE(entry(module, reason, nullptr)) << "reason " << reason;
        // The host state is set once, before the loop, so a change made under one reason would
        // also show up under the reasons after it.
        EXPECT_TRUE(read_fp_state() == host) << "reason " << reason;
    }
    restore_fp_state(original);
    EXPECT_EQ(plugin().get_blend_func_count(), 1) << "still usable after the notifications";
}

// The loader also calls a module's TLS callbacks for every thread the host starts or ends. A
// C runtime's callback that resets the x87 unit there would change the host's own arithmetic.
// The DLL is linked without a C runtime and is expected to have no such table at all; if it
// ever gets one, every callback in it is called here under the host's state.
TEST(WindowsModuleEntry, ThreadCallbacksLeaveTheFloatingPointStateAlone) {
    const char* path = std::getenv("DOTW_PLUGIN");
    HMODULE module = GetModuleHandleA(path && *path ? path : "dotw.dll");
    ASSERT_NE(module, nullptr);
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];

    std::vector<PIMAGE_TLS_CALLBACK> callbacks;
    if (dir.VirtualAddress == 0) {
        // No table: the loader has nothing of this DLL to call on a thread's start or end.
        EXPECT_EQ(dir.Size, 0u) << "a TLS directory with a size but no address";
        std::printf("no TLS directory: no thread callback can run\n");
        return;
    }
    ASSERT_GE(dir.Size, sizeof(IMAGE_TLS_DIRECTORY32));
    // The directory entry holds an offset from the image base, but AddressOfCallBacks inside the
    // table is a full address that the loader has already relocated. Hence base is added here and
    // not in the loop below.
    const auto* tls = reinterpret_cast<const IMAGE_TLS_DIRECTORY32*>(base + dir.VirtualAddress);
    // The callback array ends with a null entry. The test of p itself covers a table whose array
    // address is zero.
    for (auto* p = reinterpret_cast<const PIMAGE_TLS_CALLBACK*>(uintptr_t(tls->AddressOfCallBacks));
         p && *p; ++p)
        callbacks.push_back(*p);
    std::printf("TLS directory with %u thread callback(s)\n", unsigned(callbacks.size()));

    const FpState original = read_fp_state();
    for (PIMAGE_TLS_CALLBACK callback : callbacks) {
        for (DWORD reason : {DWORD(DLL_THREAD_ATTACH), DWORD(DLL_THREAD_DETACH)}) {
            // Set afresh for every call, so a change made by one callback cannot be blamed on the
            // next.
            set_host_fp_state();
            const FpState host = read_fp_state();
            callback(module, reason, nullptr);
            const FpState after = read_fp_state();
            restore_fp_state(original);
            EXPECT_TRUE(after == host) << "a thread callback changed x87 " << std::hex << host.x87
                                       << " to " << after.x87 << " (reason " << reason << ")";
        }
    }
}

// What a user reads in the DLL's Properties > Details, read the way Windows reads it: an English
// and a Japanese block, both in the translation list, each with this build's version and the
// copyright. The Japanese description must name the mode exactly as the host lists it, which
// also shows that the resource compiler turned the Japanese text into the right UTF-16.
TEST(WindowsVersionResource, EnglishAndJapaneseBlocksAsWindowsReadsThem) {
    const char* plugin_path = std::getenv("DOTW_PLUGIN");
    HMODULE module = GetModuleHandleA(plugin_path && *plugin_path ? plugin_path : "dotw.dll");
    ASSERT_NE(module, nullptr);
    wchar_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(module, path, MAX_PATH), 0u);
    DWORD unused = 0;
    // The second argument is an output that Windows merely sets to zero; the call wants somewhere
    // to put it.
    const DWORD size = GetFileVersionInfoSizeW(path, &unused);
    ASSERT_GT(size, 0u) << "no version resource";
    std::vector<unsigned char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, info.data()));

    void* data = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &data, &length));
    // Each pair is a language and a code page. 1200 is 0x04b0, so the pairs spell the block names
    // used below: 0x0409 with 0x04b0 gives 040904b0. The length is counted in bytes, 8 for these
    // four words, and the order of the pairs matters to the comparison.
    const WORD translations[] = {0x0409, 1200, 0x0411, 1200};  // English, Japanese; UTF-16
    ASSERT_EQ(length, sizeof translations);
    EXPECT_EQ(std::memcmp(data, translations, sizeof translations), 0);

    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &data, &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(data);
    // Each DWORD packs two 16-bit fields, the first in the high half. A version 1.2.3 would give
    // 0x00010002 here and 0x00030000 in the low part, whose fourth field must therefore be zero.
    EXPECT_EQ(fixed->dwFileVersionMS, DWORD(DOTW_VERSION_MAJOR << 16 | DOTW_VERSION_MINOR));
    EXPECT_EQ(fixed->dwFileVersionLS, DWORD(DOTW_VERSION_PATCH << 16));

    // Looks up one string in one language block. A failed lookup returns a marker text, so the
    // caller's comparison fails and prints it instead of reading through a null pointer.
    const auto value = [&](const wchar_t* block, const wchar_t* name) {
        const std::wstring key = std::wstring(L"\\StringFileInfo\\") + block + L"\\" + name;
        void* text = nullptr;
        UINT chars = 0;
        if (!VerQueryValueW(info.data(), key.c_str(), &text, &chars) || !text)
            return std::wstring(L"(missing)");
        return std::wstring(static_cast<const wchar_t*>(text));
    };
    // Widens the text one char at a time, which is right only while the version text is plain
    // ASCII.
    const std::wstring version(DOTW_VERSION_TEXT,
                               DOTW_VERSION_TEXT + std::strlen(DOTW_VERSION_TEXT));
    for (const wchar_t* block : {L"040904b0", L"041104b0"}) {
        EXPECT_EQ(value(block, L"FileVersion"), version);
        EXPECT_EQ(value(block, L"ProductVersion"), version);
        EXPECT_EQ(value(block, L"LegalCopyright"), L"Copyright (c) 2026 the dotw authors");
        EXPECT_EQ(value(block, L"OriginalFilename"), L"dotw.dll");
    }

    // The catalogue's Shift_JIS name, as a Japanese Windows shows it.
    wchar_t mode[32] = {};
    // Code page 932 is Shift_JIS, and the flag makes an invalid byte fail with 0 instead of being
    // replaced. With -1 as the length, the count includes the terminator, so 1 would mean an empty
    // name. The name and its terminator must fit in 32 units.
    ASSERT_GT(MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, plugin().get_blend_func_name(0), -1,
                                  mode, 32),
              1);
    const std::wstring japanese = value(L"041104b0", L"FileDescription");
    // Searching with the brackets attached demands the whole name; a longer name that merely
    // contains it would not match.
    EXPECT_NE(japanese.find(std::wstring(L"\u300c") + mode + L"\u300d"), std::wstring::npos)
        << "the Japanese description does not name the mode in corner brackets";
    EXPECT_NE(japanese.find(L"\u5408\u6210\u30e2\u30fc\u30c9"), std::wstring::npos)  // "blend mode"
        << "the Japanese description does not say what the DLL is";
    const std::wstring english = value(L"040904b0", L"FileDescription");
    EXPECT_NE(english.find(L"blend mode"), std::wstring::npos);
}

struct Work {
    std::vector<MergeCase> merges;
    std::vector<BlendCase> blends;
};

// The thread works in place on the Work it is given, so that object must stay put and alive until
// the thread has ended.
DWORD WINAPI run_work(LPVOID p) {
    auto* mine = static_cast<Work*>(p);
    for (auto& c : mine->merges) run_plugin(plugin(), c);
    for (auto& c : mine->blends) run_plugin(plugin(), c);
    return 0;
}

TEST(WindowsThreads, WindowsThreadsOnSeparateTilesMatchSerialCalls) {
    constexpr int kThreads = 6, kPerThread = 30;
    // Sized once and never resized, so the element addresses handed to the threads stay valid.
    std::vector<Work> work(kThreads);
    Rng rng(0x77);
    for (auto& w : work)
        for (int i = 0; i < kPerThread; ++i) {
            w.merges.push_back(random_merge_case(rng, Layout::separate));
            w.blends.push_back(random_blend_case(rng, Layout::same_buffer));
        }
    // Copied before any call, so both runs start from identical arenas. The serial run finishes
    // before the first thread starts.
    auto serial = work;
    for (auto& w : serial) {
        for (auto& c : w.merges) run_plugin(plugin(), c);
        for (auto& c : w.blends) run_plugin(plugin(), c);
    }
    std::vector<HANDLE> threads;
    for (auto& w : work) {
        threads.push_back(CreateThread(nullptr, 0, run_work, &w, 0, nullptr));
        ASSERT_NE(threads.back(), nullptr);
    }
    // TRUE waits for all the handles, not just the first. One call accepts at most 64, so kThreads
    // must not go above that. The results may only be read once this has returned.
    WaitForMultipleObjects(DWORD(threads.size()), threads.data(), TRUE, INFINITE);
    for (HANDLE h : threads) CloseHandle(h);
    for (std::size_t t = 0; t < work.size(); ++t)
        for (std::size_t i = 0; i < work[t].merges.size(); ++i) {
            EXPECT_EQ(work[t].merges[i].arena, serial[t].merges[i].arena);
            EXPECT_EQ(work[t].blends[i].arena, serial[t].blends[i].arena);
        }
}
