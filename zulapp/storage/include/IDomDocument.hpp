// The document interface lives beside the node interface it refers to.
#pragma once

#include "IDomNode.hpp"
