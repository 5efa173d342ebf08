/* The module of the end-to-end container tests, built for the Windows x64 target without a C
 * runtime (make_clang_module.sh), so that every function here uses the Microsoft x64 calling
 * convention that the loader calls and the host entry expects.
 *
 * It keeps everything it sees in `moduleState` (writable data), whose first member is the
 * interface it publishes: the tests find the record through the loader's interface pointer and
 * read it with the same layout (tests/modules/ModuleContainerEndToEndTest.cpp). Two members are
 * pointers that the linker wrote as absolute addresses and the loader must relocate: `probeName`
 * (to read-only data) and `self`. The code reaches both targets by RIP-relative addresses too, so
 * it can tell whether the loader relocated them: when one is wrong the module refuses to
 * start (answers 1) rather than crash on it. It names the file it reads only through
 * `probeName`.
 *
 * Initialisation (reason 0) records the seven arguments, the first bytes of the data buffer
 * and the host's platform values (service 2023, through the host entry it was given), and
 * publishes the interface. The service entry records each id; for 3023 it reads the first
 * bytes of "<folder>probe.txt" through the host's file services (open 3, read 4, close 7),
 * with the host entry the loader wrote into the interface. */

typedef unsigned long long u64;
typedef unsigned int u32;
typedef unsigned short char16;
typedef int (*HostEntry)(u32 service, ...);

struct ModuleInterface {
    void* reserved;
    HostEntry host; /* written by the host after initialisation */
    int (*service)(u32 id, ...);
};

enum { kServiceIds = 8, kDataHead = 32, kFileHead = 64, kPathUnits = 512 };

/* Every member is 64 bits wide or an array whose size is a multiple of 8 bytes, so the layout
 * has no padding to agree on. */
struct ModuleState {
    struct ModuleInterface iface;
    u64 entryArguments[7]; /* reason, slot, data, size, host entry, flags, last */
    const char16* probeName;
    struct ModuleState* self;
    u64 platformResult;
    u32 platformValues[2];
    u64 serviceCount;
    u64 serviceIds[kServiceIds];
    u64 openResult;
    u64 readResult;
    u64 closeResult;
    u64 bytesRead;
    unsigned char dataHead[kDataHead];
    unsigned char fileHead[kFileHead];
    char16 path[kPathUnits];
};

static const char16 kProbeName[] = u"probe.txt";

struct ModuleState moduleState = {.probeName = kProbeName, .self = &moduleState};

/* The container's DATA section: lifted out of the image by make_clang_module.py and handed to
 * the entry point as its data buffer. The code never refers to it. */
__attribute__((section(".mdata"), used)) static const char kHandedData[] =
    "data section of the clang-built module";

/* Published as the variadic service entry: in this convention a variadic call passes integers
 * and pointers exactly as a fixed one does, so the fixed parameters read them. */
static int serviceEntry(u32 id, const char16* folder) {
    struct ModuleState* state = &moduleState;
    if (state->serviceCount < kServiceIds) {
        state->serviceIds[state->serviceCount] = id;
    }
    ++state->serviceCount;
    if (id != 3023 || folder == 0) {
        return 0;
    }
    u32 units = 0;
    for (u32 i = 0; folder[i] != 0 && units < kPathUnits - 16; ++i) {
        state->path[units++] = folder[i];
    }
    for (u32 i = 0; state->probeName[i] != 0 && units < kPathUnits - 1; ++i) {
        state->path[units++] = state->probeName[i];
    }
    state->path[units] = 0;

    HostEntry host = state->iface.host;
    void* file = 0;
    state->openResult = (u32)host(3, state->path, (void*)0, 1u, 3u, 0u, &file);
    if (state->openResult != 0) {
        return 0;
    }
    state->readResult =
        (u32)host(4, file, state->fileHead, (u64)kFileHead, (u64)0, &state->bytesRead);
    state->closeResult = (u32)host(7, file);
    return 0;
}

int moduleEntry(u32 reason, struct ModuleInterface** slot, const unsigned char* data, u64 size,
                HostEntry host, u32 flags, void* last) {
    if (reason != 0) {
        return 0;
    }
    struct ModuleState* state = &moduleState;
    if (state->self != state || state->probeName != kProbeName) {
        return 1;
    }
    state->entryArguments[0] = reason;
    state->entryArguments[1] = (u64)slot;
    state->entryArguments[2] = (u64)data;
    state->entryArguments[3] = size;
    state->entryArguments[4] = (u64)host;
    state->entryArguments[5] = flags;
    state->entryArguments[6] = (u64)last;
    for (u64 i = 0; data != 0 && i < size && i < kDataHead; ++i) {
        state->dataHead[i] = data[i];
    }
    state->platformResult = (u32)host(2023, state->platformValues);
    state->iface.service = (int (*)(u32, ...))serviceEntry;
    *slot = &state->iface;
    return 0;
}
