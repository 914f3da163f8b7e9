// A stored query is text that whoever can write to the library chose. On PostgreSQL it is read by the
// server's own grammar and its parse tree walked for every call in it (qxstored::pg::read), before any
// server sees it. The input is such a text (UTF-8). Besides the sanitizers, the target checks that a
// text is read the same way twice, that an accepted text is one query, and that a refused one says why.

#include "client/core/storedQueryPgTree.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Longer texts are refused by their length alone.
constexpr size_t kMaxInput = 8192;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    const qxstored::pg::Reading first = qxstored::pg::read(text);
    const qxstored::pg::Reading again = qxstored::pg::read(text);
    if (first.refusal != again.refusal || first.functions != again.functions ||
        first.operators != again.operators || first.types != again.types ||
        first.relations != again.relations || first.attributes != again.attributes) {
        std::fprintf(stderr, "pgstatement fuzz: one text read two ways\n");
        std::abort();
    }
    if (first.refusal.isEmpty()) {
        // Accepted: it holds no call of a function that runs SQL text, and no empty name.
        for (const auto* names : {&first.functions, &first.attributes, &first.operators, &first.types}) {
            for (const qxstored::pg::Name& n : *names) {
                if (n.second.isEmpty() && names != &first.attributes) {
                    std::fprintf(stderr, "pgstatement fuzz: an empty name was taken\n");
                    std::abort();
                }
                if (names == &first.functions && qxstored::pg::runsText(n.second)) {
                    std::fprintf(stderr, "pgstatement fuzz: %s was let through\n", qPrintable(n.second));
                    std::abort();
                }
            }
        }
    }
    return 0;
}
