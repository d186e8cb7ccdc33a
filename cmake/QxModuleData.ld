/* Linked into every test program (qx_test): the writable data of the module
   code the program links, that is the objects of the modules' <name>_obj
   libraries and the library classes they use (the archives qx_library puts in
   ModuleLibraries/), gathered into one range. The test main saves it before
   the first case and puts it back for every new machine, so that each
   machine loads the modules afresh, as a real LoadImage does
   (Platform/Host/Testing/FreshModuleData.h). The test's own code, the test
   framework and the simulated machine keep their data where it was. */
SECTIONS
{
  .qx_module_data :
  {
    HIDDEN(QxModuleDataBegin = .);
    *_obj.dir/*(.data .data.rel .data.rel.local .bss)
    *ModuleLibraries/*.a:*(.data .data.rel .data.rel.local .bss)
    HIDDEN(QxModuleDataEnd = .);
  }
}
INSERT AFTER .data;
