// The point indexes and their exact queries, as the Python layer calls them:
// each query is instantiated once per index and element type (in
// queries/knn.cpp and queries/radius.cpp), its metric chosen per call.
#pragma once

#include "spatial/queries/knn.h"
#include "spatial/queries/radius.h"
