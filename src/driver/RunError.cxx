/*
 * Turns a caught exception into a RunError by rethrowing it and letting the first matching catch
 * clause choose the kind and the text.
 */
#include "RunError.h"

#include "ImageFiles.h"

#include "itkMacro.h"

#include <new>

namespace grenvo
{

RunError
RunErrorOf(const std::exception_ptr & error, const std::string & stage)
{
  try
  {
    // The pointer must hold an exception; rethrowing a null one is undefined.
    std::rethrow_exception(error);
  }
  catch (const RunError & e)
  {
    return e;
  }
  catch (const std::bad_alloc &)
  {
    return RunError(RunError::Kind::Memory, stage + ": not enough memory");
  }
  catch (const itk::MemoryAllocationError &)
  {
    return RunError(RunError::Kind::Memory, stage + ": not enough memory");
  }
  catch (const itk::ProcessAborted &)
  {
    return RunError(RunError::Kind::Cancelled, "Fusion cancelled");
  }
  catch (const itk::ExceptionObject & e)
  {
    // The toolkit's allocation and abort exceptions derive from this type, so their clauses have
    // to stand above it.
    return RunError(RunError::Kind::Data, stage + ": " + OneLine(e.GetDescription()));
  }
  catch (const std::exception & e)
  {
    return RunError(RunError::Kind::Data, stage + ": " + OneLine(e.what()));
  }
  catch (...)
  {
    return RunError(RunError::Kind::Data, stage + ": unexpected failure");
  }
}

} // namespace grenvo
