// Python classes InboundMessage and OutboundMessage.
#pragma once

#include <Python.h>

#include "messages/messages.hpp"
#include "py/ref.hpp"

namespace tovik::messages {

py::Ref make_inbound_message_type();
py::Ref make_outbound_message_type();

// New Python instances holding the record (a new reference; throws ErrorAlreadySet).
PyObject* wrap(InboundMessage&& msg);
PyObject* wrap(OutboundMessage&& msg);

// The record inside `o`, or nullptr if `o` is not an instance of the class.
InboundMessage* inbound_of(PyObject* o);
OutboundMessage* outbound_of(PyObject* o);

// Metadata conversion shared by both classes: a dict with str keys (values kept as they
// are) to the native map, and back to a new dict.
Metadata metadata_from_dict(PyObject* dict);
py::Ref metadata_to_dict(const Metadata& metadata);
// Visits the host objects a metadata map holds, for the cyclic garbage collector (GIL held).
int visit_metadata(const Metadata& metadata, visitproc visit, void* arg);

}  // namespace tovik::messages
