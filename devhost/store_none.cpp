// The store of a build without SQLite (the mipsel one): it refuses to open.
#include "devhost/store.h"

namespace store {

std::unique_ptr<Store> Store::open(const std::string&, const Options&) {
    throw StoreError("devhost was built without database support");
}

}  // namespace store
