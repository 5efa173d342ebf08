#pragma once
// The part of IOKit's registry interface that reads NVRAM variables: the entry at
// "IODeviceTree:/options" and its properties.
//
// This machine's registry holds that one entry, whose properties are the NVRAM variables a
// test sets (IOKit_control.h; none at first): text variables come back as CFString, others
// as CFData. Every other path names no entry. Entries are numbered handles that must be
// released with IOObjectRelease. Any thread may call.

#include <cstdint>

#include "platform/CoreFoundation/CoreFoundation.h"

extern "C" {

typedef int kern_return_t;
typedef unsigned int mach_port_t;
typedef mach_port_t io_object_t;
typedef io_object_t io_registry_entry_t;
typedef std::uint32_t IOOptionBits;

enum : kern_return_t {
    KERN_SUCCESS = 0,
    KERN_INVALID_ARGUMENT = 4,
};

// The default main port; the only one there is.
extern const mach_port_t kIOMainPortDefault;

// The entry at `path`, or 0 when there is none.
io_registry_entry_t IORegistryEntryFromPath(mach_port_t mainPort, const char* path);
// A new dictionary of the entry's properties in `*properties`, which the caller releases.
kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry,
                                                CFMutableDictionaryRef* properties,
                                                CFAllocatorRef allocator, IOOptionBits options);
kern_return_t IOObjectRelease(io_object_t object);

}  // extern "C"
