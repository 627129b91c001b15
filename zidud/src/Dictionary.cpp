// The dictionary instances built once for the whole library.
#include "ZIDUD.Collections.Dictionary.hpp"

namespace VivedOzuzoveDezezazudNs {
namespace Collections {

template class Dictionary<SharedPtr<String>, SharedPtr<BytesBuffer>, _DefaultOperation, _DefaultOperation>;

}  // namespace Collections
}  // namespace VivedOzuzoveDezezazudNs
