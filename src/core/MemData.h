// The in-memory data engine: data-type codes and their record storage. The
// units by concern:
//   MemDataTypes.h      data-type codes, their class-level traits, record slots
//   MemDataBlocks.h     record blocks and the string heap
//   MemDataObjects.h    shared objects, variant objects, object types
//   MemDataBlobs.h      blobs and their piece chains
//   MemDataFields.h     field descriptors
//   MemDataRecordSet.h  the abstract record set
//   MemDataStore.h      the in-memory record store and its cached updates
#pragma once

#include "core/MemDataBlobs.h"
#include "core/MemDataBlocks.h"
#include "core/MemDataFields.h"
#include "core/MemDataFilter.h"
#include "core/MemDataObjects.h"
#include "core/MemDataRecordSet.h"
#include "core/MemDataStore.h"
#include "core/MemDataTypes.h"
