// The methods of Tavrin compver and bindsite values (the CV and BSITE instruction families): one
// operation of the object model per method, its answer turned into the result as the method's shape
// says (a flag, a number, an object, a list, a cell the operation writes, or the receiver itself).
// The language engine knows nothing of the object model, so the model installs these dispatchers.
#pragma once

// Installs the dispatchers of both families into the executor (after the engine's own).
void mmeth_install();
