/*
** The one model of the host's arrays behind our test hosts: the in-process
** test host (testhost/) and the stand-in libmx (standin/) both keep their
** arrays in it and both get the array operations of mex.h from it
** (mxarrays.cpp). An array is a class, a size and zero-filled element data
** in column order, one element of the class's width each (a char is one
** byte, which is all a port name needs); there is element data even when
** the array is empty.
**
** The host that links the model defines hostCalled() and hostCreated():
** that is where each keeps its own account of the calls.
*/
#ifndef UARTBOX_HOST_MXARRAYS_H
#define UARTBOX_HOST_MXARRAYS_H

#include <stddef.h>

#include "mex.h"

namespace mxarrays {

/* CELL and STRUCT stand for every class the extension cannot read: no
** element data it can use, and no test of theirs it calls. */
enum ArrayClass { DOUBLE, UINT8, CHAR, LOGICAL, SINGLE, CELL, STRUCT };

/* A zero-filled m-by-n array; freed with destroy(). */
mxArray *create(ArrayClass cls, size_t m, size_t n);
void destroy(mxArray *a);
ArrayClass classOf(const mxArray *a);
/* The element data: m * n elements of the class's width. */
void *data(const mxArray *a);

/* Defined by the host: called first in every array operation of mex.h,
** and with each array mxCreateDoubleMatrix made. */
void hostCalled();
void hostCreated(mxArray *a);

} // namespace mxarrays

#endif
