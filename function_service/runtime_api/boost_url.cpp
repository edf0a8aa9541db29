// Boost.URL compiled into the runtime instead of linked from libboost_url.a: that archive's
// single object includes <iostream> without using it, and the stream and locale set-up it drags
// in runs at every start, touching a dozen pages before the first connect. Here <iostream> is
// boost_url_shim/iostream (CMakeLists.txt), which declares the streams but sets nothing up.
//
// A program that links libboost_url too still gets one copy: both objects define the same
// symbols, so the linker takes whichever comes first and never needs the other.
#include <boost/url/src.hpp>
