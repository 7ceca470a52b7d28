// Compiled by the compile checks of the test suite, not built into any program: DV_PUBLISH with
// the parent named by DV_PARENT. Only a base class of TChild may compile.
#include "Objects.h"

class TUnrelated : public TObject {
public:
  int32_t A = 0;
  DV_PUBLISH(TUnrelated, TObject, DV_PROP(A));
};

class TMiddle : public TObject {
public:
  DV_CLASS(TMiddle, TObject);
};

// Expands DV_PARENT before DV_PUBLISH sees it, so that the message names the class.
#define PUBLISH_CHILD(Parent) DV_PUBLISH(TChild, Parent, DV_PROP(B))

class TChild : public TMiddle {
public:
  int32_t B = 0;
  PUBLISH_CHILD(DV_PARENT);
};

int main() { return TChild::StaticClass()->ClassParent() == DV_PARENT::StaticClass() ? 0 : 1; }
