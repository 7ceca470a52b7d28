// Mapped classes shared by the DDL builder suites: a class with every property kind that has a
// column type, small classes for relations and orderings, and a persister that maps every
// published property to a column of the same name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Classes.h"
#include "Dorv.DDL.h"
#include "Dorv.Logging.h"
#include "Dorv.M2M.h"
#include "Dorv.Registry.h"
#include "Dorv.Relations.h"
#include "Streams.h"
#include "Variants.h"

// One column per published property, named like it; a property named "Code" is the key.
class TDDLTestPersister : public TDvPersister {
public:
  void PopulateFieldMap(TClass aClass, TDvFieldMapList* aMap) override {
    for (PPropInfo p : GetPropList(aClass)) {
      TDvFieldMap* fm = aMap->AddField(p->Name, p->Name, aMap->DefaultFieldOptions());
      fm->SetTypeInfo(p->PropType);
      fm->SetPropInfo(p);
      if (p->Name == "Code") fm->SetOptions(fm->Options() + TDvFieldOptions{foInKey});
    }
  }
  bool ApplyProperty(TObject*, TDvFieldMap*, TField*) override { return false; }
  bool PersistProperty(TObject*, TDvFieldMap*, TParam*) override { return false; }
  DV_CLASS(TDDLTestPersister, TDvPersister);
};

enum TGadgetStatus { gsDraft, gsActive, gsClosed };
DV_ENUM(TGadgetStatus, gsDraft, gsActive, gsClosed)
using TGadgetStatuses = TSet<TGadgetStatus>;

class TPerson : public TPersistent {
public:
  int32_t ID = 0;
  std::string Name;
  DV_PUBLISH(TPerson, TPersistent, DV_PROP(ID), DV_PROP(Name));
};

// Every property kind with a column type; ConfigureGadget gives the columns their sizes,
// options and defaults.
class TGadget : public TPersistent {
public:
  int32_t ID = 0;
  int32_t Quantity = 0;
  int32_t Weight = 0;
  int64_t Serial = 0;
  std::string Name;
  std::string Sku;
  std::string Label;
  std::string Title;
  std::string Notes;
  char Grade = 'A';
  TGadgetStatus Status = gsDraft;
  TGadgetStatus Phase = gsDraft;
  TGadgetStatuses Flags;
  double Price = 0;
  double Amount = 0;
  TDateTime Born;
  bool Active = false;
  Variant Extra;
  TStringList* Tags = nullptr;
  TMemoryStream* Photo = nullptr;
  TPerson* Owner = nullptr;
  DV_PUBLISH(TGadget, TPersistent, DV_PROP(ID), DV_PROP(Quantity), DV_PROP(Weight), DV_PROP(Serial),
             DV_PROP(Name), DV_PROP(Sku), DV_PROP(Label).Kind(tkSString), DV_PROP(Title).Kind(tkWString),
             DV_PROP(Notes), DV_PROP(Grade), DV_PROP(Status), DV_PROP(Phase), DV_PROP(Flags), DV_PROP(Price),
             DV_PROP(Amount), DV_PROP(Born), DV_PROP(Active), DV_PROP(Extra), DV_PROP(Tags), DV_PROP(Photo),
             DV_PROP(Owner));
};

inline void ConfigureGadget(TPersisterDef* aDef) {
  TDvFieldMapList* m = aDef->FieldMap();
  auto field = [m](const char* aName) { return m->FindByPropertyName(aName); };
  auto add = [](TDvFieldMap* f, TDvFieldOptions o) { f->SetOptions(f->Options() + o); };
  add(field("ID"), {foAutoInc});
  field("Quantity")->SetMaxSize(100);
  field("Quantity")->SetDefaultValue(Variant(int32_t(7)));
  field("Weight")->SetMaxSize(40000);
  add(field("Name"), {foRequired, foUnique});
  field("Name")->SetDefaultValue(Variant("it's"));
  field("Sku")->SetMaxSize(40);
  field("Sku")->SetMinSize(40);
  field("Title")->SetMaxSize(32768);
  field("Notes")->SetMaxSize(32769);
  add(field("Phase"), {foAsString});
  field("Phase")->SetMaxSize(20);
  field("Price")->SetDefaultValue(Variant(2.5));
  field("Amount")->SetMaxSize(10);
  field("Amount")->SetMinSize(2);
  field("Active")->SetDefaultValue(Variant(true));
  field("Owner")->SetReferencedPropertyName("ID");
}

// Small classes for relations, orderings and schemas.
class TCustomer : public TPersistent {
public:
  int32_t ID = 0;
  std::string Name, City;
  DV_PUBLISH(TCustomer, TPersistent, DV_PROP(ID), DV_PROP(Name), DV_PROP(City));
};

class TInvoice : public TPersistent {
public:
  int32_t ID = 0;
  int32_t CustomerID = 0;
  double Total = 0;
  DV_PUBLISH(TInvoice, TPersistent, DV_PROP(ID), DV_PROP(CustomerID), DV_PROP(Total));
};

class TLine : public TPersistent {
public:
  int32_t ID = 0;
  int32_t InvoiceID = 0;
  int32_t Qty = 0;
  DV_PUBLISH(TLine, TPersistent, DV_PROP(ID), DV_PROP(InvoiceID), DV_PROP(Qty));
};

class TParent : public TPersistent {
public:
  int32_t ID = 0;
  DV_PUBLISH(TParent, TPersistent, DV_PROP(ID));
};

class TOther : public TPersistent {
public:
  int32_t ID = 0;
  DV_PUBLISH(TOther, TPersistent, DV_PROP(ID));
};

class TChild : public TPersistent {
public:
  int32_t ID = 0;
  int32_t ParentID = 0;
  DV_PUBLISH(TChild, TPersistent, DV_PROP(ID), DV_PROP(ParentID));
};

// A tree: each node names its parent node.
class TNode : public TPersistent {
public:
  int32_t ID = 0;
  int32_t ParentID = 0;
  std::string Caption;
  DV_PUBLISH(TNode, TPersistent, DV_PROP(ID), DV_PROP(ParentID), DV_PROP(Caption));
};

class TAlpha : public TPersistent {
public:
  int32_t ID = 0;
  int32_t BetaID = 0;
  DV_PUBLISH(TAlpha, TPersistent, DV_PROP(ID), DV_PROP(BetaID));
};

class TBeta : public TPersistent {
public:
  int32_t ID = 0;
  int32_t AlphaID = 0;
  DV_PUBLISH(TBeta, TPersistent, DV_PROP(ID), DV_PROP(AlphaID));
};

class TStudent : public TPersistent {
public:
  int32_t ID = 0;
  std::string Name;
  DV_PUBLISH(TStudent, TPersistent, DV_PROP(ID), DV_PROP(Name));
};

// Keyed by a string code (see TDDLTestPersister).
class TCourse : public TPersistent {
public:
  std::string Code;
  std::string Title;
  DV_PUBLISH(TCourse, TPersistent, DV_PROP(Code), DV_PROP(Title));
};

// Not registered anywhere.
class TStranger : public TPersistent {
public:
  int32_t ID = 0;
  DV_PUBLISH(TStranger, TPersistent, DV_PROP(ID));
};

// A builder that keeps every statement it runs, in order, then runs it.
class TRecordingDDLBuilder : public TDvDDLBuilder {
public:
  using TDvDDLBuilder::TDvDDLBuilder;
  void ExecDDL(TSQLConnection* AConnection, const std::string& ASQL) override {
    Statements.push_back(ASQL);
    TDvDDLBuilder::ExecDDL(AConnection, ASQL);
  }
  std::vector<std::string> Statements;
  DV_CLASS(TRecordingDDLBuilder, TDvDDLBuilder);
};

// A DDL builder of class TBuilder with its registries, each logging its errors into ErrorLines;
// the registry singleton and the builder singleton are cleared afterwards.
template <class TBuilder = TDvDDLBuilder>
class TDDLFixture : public testing::Test {
protected:
  void SetUp() override {
    TDvDDLBuilder::ClearInstance();
    Logger = new TDvLogger();
    Logger->SetOnLog([this](TObject*, TLogKind aKind, const std::string& aLine) {
      if (aKind == lkError) ErrorLines.push_back(aLine);
    });
    Reg = NewRegistry();
    Rel = new TDvRelationRegistry();
    Rel->SetLogger(Logger);
    Rel->SetRegistry(Reg);
    M2M = new TDvManyToManyRegistry();
    M2M->SetLogger(Logger);
    M2M->SetRegistry(Reg);
    B = new TBuilder();
    B->SetLogger(Logger);
    B->SetRegistry(Reg);
  }

  void TearDown() override {
    B->Free();
    M2M->Free();
    Rel->Free();
    for (TDvRegistry* r : Registries) r->Free();
    Logger->Free();
    TDvDDLBuilder::ClearInstance();
    TDvRegistry::ClearInstance();
  }

  // A registry of the fixture's, freed with it.
  TDvRegistry* NewRegistry() {
    auto* reg = new TDvRegistry();
    reg->SetLogger(Logger);
    Registries.push_back(reg);
    return reg;
  }

  TPersisterDef* Register(TClass aClass) { return Register(Reg, aClass); }
  static TPersisterDef* Register(TDvRegistry* aReg, TClass aClass) {
    return aReg->RegisterPersister(aClass, TDDLTestPersister::StaticClass());
  }

  TDvLogger* Logger = nullptr;
  std::vector<TDvRegistry*> Registries;
  TDvRegistry* Reg = nullptr;
  TDvRelationRegistry* Rel = nullptr;
  TDvManyToManyRegistry* M2M = nullptr;
  TBuilder* B = nullptr;
  std::vector<std::string> ErrorLines;
};
