#include "module/InterfaceDescriptor.h"

namespace {

// "终端安全研发组" (endpoint security development group), GBK-encoded.
constexpr char kAuthorGbk[] = "\xD6\xD5\xB6\xCB\xB0\xB2\xC8\xAB\xD1\xD0\xB7\xA2\xD7\xE9";

// Fixed rather than __DATE__, so that two builds of one source are identical.
constexpr char kBuildDate[] = "Dec  8 2010";

constexpr InterfaceDescriptor kDescriptor = {
    "IPolicy",
    "1.0.0.0",
    nullptr,
    "{61998000-AF6E-4BE2-AE69-2BB2C2C68E87}",
    "Quelvar Brelt Security Policy.",
    kAuthorGbk,
    kBuildDate,
};

}  // namespace

const InterfaceDescriptor& ModuleInterfaceDescriptor() { return kDescriptor; }
