// Boost.URL compiled into the runtime instead of linked from libboost_url.a: that archive's
// single object includes <iostream> without using it, and the stream and locale set-up it drags
// in runs at every start, touching a dozen pages before the first connect. Marking the header
// as already seen keeps it out; nothing here writes to a stream.
#define _GLIBCXX_IOSTREAM 1
#include <boost/url/src.hpp>
