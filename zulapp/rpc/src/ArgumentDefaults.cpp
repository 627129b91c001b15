// Arguments a client leaves out: numbers 0 and texts empty from the
// structures' own initialisers; binaries present and empty from here, so
// that no method meets an absent one.
#include "ZULService.Description.hpp"

namespace ORK710_NS {
namespace Service {

bool CompleteArguments(const StructDescription& description, void* structure) {
    for (int32_t i = 0; i < description.fieldCount; ++i) {
        const FieldDescription& field = description.fields[i];
        void* value = const_cast<void*>(field.at(structure));
        if (field.kind == ValueKind::Binary) {
            Binary& binary = *static_cast<Binary*>(value);
            if (!binary) {
                binary = VivedOzuzoveDezezazudNs::MakeShared<VivedOzuzoveDezezazudNs::BytesBuffer>();
                if (!binary || !binary->IsInstanced()) {
                    return false;
                }
            }
        } else if (field.kind == ValueKind::Struct && !CompleteArguments(*field.structure, value)) {
            return false;
        }
    }
    return true;
}

}  // namespace Service
}  // namespace ORK710_NS
