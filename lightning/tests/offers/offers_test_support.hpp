// Helpers the offers tests share with the onion tests: the vector files, hex and keys.
#pragma once

#include "../onion/onion_test_support.hpp"

namespace ln::offers::test {

using onion::test::Bytes;
using onion::test::hex;
using onion::test::load;
using onion::test::repeated_key;
using onion::test::unhex;

}  // namespace ln::offers::test
