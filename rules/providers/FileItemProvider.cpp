// The groups "FileItem", "DestFileItem" and "ClientFileItem": one file each, described by
// the same eight properties, all read from one Path of the event. "FileItem" is the file the
// event is about, or the image of the process in context when the event names none or the
// conditions stand on a process; "DestFileItem" the new name of a renamed file;
// "ClientFileItem" the image of a WMI client.
//
// Nothing is copied at binding: every value is a view into the bound Path, which the
// evaluation keeps alive until the providers are reset.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ETWMonitorCommon/acquisition/process/ProcessInfo.h"
#include "ETWMonitorCommon/events/FileEvents.h"
#include "ETWMonitorCommon/events/ProcessEvents.h"
#include "ETWMonitorCommon/events/UserActivityEvents.h"
#include "ETWMonitorCommon/events/Visitor.h"
#include "ETWMonitorCommon/events/path/Path.h"
#include "rules/providers/PropertiesProviderCRT.h"
#include "rules/providers/PropertyProviders.h"
#include "rules/providers/ProviderSqlTranslator.h"

namespace rules {
namespace {

// Answers all property reads from path_ and, for isSelf, selfPath_. P is the concrete provider: it
// supplies kGroupName and a setContextImpl that fills path_ through findPath. Until a binding has
// found a file, each getProperty returns false.
template <class P>
class FileItemProviderBase : public PropertiesProviderCRT<P> {
public:
    using IPropertiesProvider::getProperty;
    // IsSelf has to stay the last id: the SQL translator accepts ids up to ADS and refuses what
    // lies above, because isSelf has no SQL form here. A new property that can be translated
    // belongs before it, and one that cannot belongs after ADS.
    enum : std::uint32_t {
        FileNameWithoutExtension = 0,
        Extension = 1,
        PathProperty = 2,
        FullPath = 3,
        FileName = 4,
        NameLength = 5,
        ADS = 6,
        IsSelf = 7,
    };
    static constexpr std::array<PropertyRow, 8> kProperties{{
        {FileNameWithoutExtension, L"FileNameWithoutExtension", PT_DualString},
        {Extension, L"Extension", PT_DualString},
        {PathProperty, L"Path", PT_Path},
        {FullPath, L"FullPath", PT_Path},
        {FileName, L"FileName", PT_DualString},
        {NameLength, L"NameLength", PT_Integer},
        {ADS, L"ADS", PT_DualString},
        {IsSelf, L"isSelf", PT_Bool},
    }};
    static constexpr std::array<std::uint8_t, 0> kOperations{};

    // The cast fixes the copied type to P, so cloning an SQL translator, which also derives from
    // P, gives the plain provider. The copy carries the same borrowed pointers and is bound to the
    // same Path objects as its source.
    std::unique_ptr<IPropertiesProvider> clone() const override {
        return std::make_unique<P>(static_cast<const P&>(*this));
    }

    // Both plain string types (their views are one type): the stored text unchanged.
    // Windows and macOS remainders are kept lower-cased by the Path itself, Linux ones keep
    // their case.
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_CaseInsensitiveString>& value) override {
        return nameText(id, value);
    }
    // Linux names compare with case, the others without.
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_DualString>& value) override {
        std::wstring_view text;
        if (!nameText(id, text)) {
            return false;
        }
        // nameText has returned true, which it does only with a path bound, so path_ can be
        // dereferenced here. Just one of the two members is written, and which one tells the
        // comparison whether case counts: a name under a Linux id goes to casePreserved, one under
        // another id to lowered.
        if (isLinuxId(path_->knownPathId())) {
            value.casePreserved = text;
        } else {
            value.lowered = text;
        }
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Integer>& value) override {
        if (id != NameLength || path_ == nullptr) {
            return false;
        }
        // Counts the characters of the same text that FileNameWithoutExtension returns, so a stem
        // of "report" gives 6 whatever extension follows it.
        value = static_cast<std::int64_t>(path_->stem().size());
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Bool>& value) override {
        if (id != IsSelf || path_ == nullptr) {
            return false;
        }
        // Without a known process image the answer is false, not "no such property". Only FileItem
        // fills selfPath_; where it has fallen back to the process image, the path is compared
        // with itself.
        value = selfPath_ != nullptr && path_->equals(*selfPath_);
        return true;
    }
    bool getProperty(std::uint32_t id, PropertyTypeView<PT_Path>& value) override {
        if (path_ == nullptr) {
            return false;
        }
        switch (id) {
            case PathProperty:
                // Path is the directory part alone, built from the same known-path id as the full
                // path, so both are relative to the same root and differ only in the file name.
                value = PathView(path_->knownPathId(), path_->directoryPrefix());
                return true;
            case FullPath:
                value = PathView(*path_);
                return true;
            default:
                return false;
        }
    }

protected:
    // The image of the process in context stays: FileItem sets it anew at every binding.
    void resetContextImpl() override { path_ = nullptr; }

    // Lets the event pick the file; nothing at process scope.
    template <class Visitor>
    void findPath(const IConditionEvaluationCtx& context) {
        // Cleared first, so that an event which names no file, or an early return below, cannot
        // leave the pointer of an earlier binding in place.
        path_ = nullptr;
        const BaseEvent* event = context.getEvent();
        if (context.isProcessScope() || event == nullptr) {
            return;
        }
        // The visitor holds a reference to path_ and writes the result straight into it. The value
        // of accept is therefore not needed: a path_ that is still null afterwards means that the
        // event gave no file.
        Visitor visitor(path_);
        (void)event->accept(visitor);
    }

    // Borrowed from the bound event or the process record in context.
    const Path* path_ = nullptr;
    // Set by FileItem from the process in context, and null in the groups that do not set it.
    const Path* selfPath_ = nullptr;

private:
    // Shared by both string overloads, so that they cannot disagree on which ids are names. The
    // views point into the Path and stay valid only as long as it does. For a false result value
    // is left untouched.
    bool nameText(std::uint32_t id, std::wstring_view& value) const {
        if (path_ == nullptr) {
            return false;
        }
        switch (id) {
            case FileNameWithoutExtension:
                value = path_->stem();
                return true;
            case Extension:
                value = path_->extension();
                return true;
            case FileName:
                value = path_->fileName();
                return true;
            case ADS:
                value = path_->streamName();
                return true;
            default:
                return false;
        }
    }
};

// The visitors below store the file they find; every other class leaves it none.
class FilePathVisitorBase : public ConstVisitor {
public:
    // Takes the pointer by reference, so what take stores is visible to the provider at once, and
    // the visitor itself can be a short-lived local.
    explicit FilePathVisitorBase(const Path*& found) : found_(found) {}

protected:
    // Keeps the address of the argument, so the path must be a member of the event or of a process
    // record, not a temporary.
    bool take(const Path& path) {
        found_ = &path;
        return true;
    }
    // A missing process record leaves the found pointer as it was, which findPath has made null
    // beforehand.
    bool takeImage(const ProcessInfo* process) {
        return process != nullptr && take(process->imagePath);
    }

private:
    const Path*& found_;
};

// Applies whenever the event names a file or the context has a process. It takes the event's file
// first, then the process image.
class FileItemProvider : public FileItemProviderBase<FileItemProvider> {
public:
    static constexpr std::wstring_view kGroupName = L"FileItem";

    std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> createSQLTranslator(
        const ISqlTranslationContext* context) const override;

protected:
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        class GetPathVisitor : public FilePathVisitorBase {
        public:
            using FilePathVisitorBase::FilePathVisitorBase;
            bool visitProcessEvent(const ProcessEvent* event) override {
                return takeImage(event->process.get());
            }
            bool visitOpenProcessEvent(const OpenProcessEvent* event) override {
                return takeImage(event->targetProcess.get());
            }
            bool visitFileIoCreateEvent(const FileIoCreateEvent* event) override {
                return take(event->path);
            }
            bool visitFileIoInfoEvent(const FileIoInfoEvent* event) override {
                return take(event->path);
            }
            // The name before the rename.
            bool visitFileRenameEvent(const FileRenameEvent* event) override {
                return take(event->path);
            }
            bool visitFileIoReadWriteEvent(const FileIoReadWriteEvent* event) override {
                return take(event->path);
            }
            bool visitDllLoadEvent(const DllLoadEvent* event) override {
                return take(event->modulePath);
            }
            bool visitModuleDropEvent(const ModuleDropEvent* event) override {
                return take(event->path);
            }
            bool visitWmiExecutionEvent(const WmiExecutionEvent* event) override {
                return takeImage(event->targetProcess.get());
            }
            bool visitCodeInjectionEvent(const CodeInjectionEvent* event) override {
                return takeImage(event->targetProcess.get());
            }
            bool visitDriverEvent(const DriverEvent* event) override {
                return take(event->driverPath);
            }
            bool visitFileAttributeEvent(const FileAttributeEvent* event) override {
                return take(event->path);
            }
            bool visitWinServicesActivityEvent(const WinServicesActivityEvent* event) override {
                return take(event->modulePath);
            }
            // A COM handler has no file of its own.
            bool visitWinScheduledTaskEvent(const WinScheduledTaskEvent* event) override {
                const auto* program = std::get_if<ScheduledTaskExecAction>(&event->action);
                // For an action that is not a program this returns false and stores nothing, so
                // setContextImpl goes on to the image of the process in context.
                return program != nullptr && take(program->modulePath);
            }
            bool visitWinVirtualDiskMountedEvent(const WinVirtualDiskMountedEvent* event) override {
                return take(event->path);
            }
        };
        // The order matters: findPath clears path_ and tries the event, selfPath_ is then
        // refreshed, and only an empty path_ is replaced by it. At process scope findPath stops
        // after clearing, so the image is always the one chosen. A code injection whose target
        // record is null takes the same way.
        findPath<GetPathVisitor>(context);
        const ProcessInfo* process = context.getProcess();
        selfPath_ = process != nullptr ? &process->imagePath : nullptr;
        if (path_ == nullptr) {
            path_ = selfPath_;
        }
        // False only when neither the event nor the context offers a file; an image with a process
        // behind it is enough.
        return path_ != nullptr;
    }
};

// Has no fallback, unlike FileItem: for anything but a rename, and at process scope, path_ stays
// null and the group does not apply. A rule on the new name is thus never tested against the
// process image.
class DestFileItemProvider : public FileItemProviderBase<DestFileItemProvider> {
public:
    static constexpr std::wstring_view kGroupName = L"DestFileItem";

    std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> createSQLTranslator(
        const ISqlTranslationContext* context) const override;

protected:
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        class GetPathVisitor : public FilePathVisitorBase {
        public:
            using FilePathVisitorBase::FilePathVisitorBase;
            bool visitFileRenameEvent(const FileRenameEvent* event) override {
                return take(event->newPath);
            }
        };
        findPath<GetPathVisitor>(context);
        return path_ != nullptr;
    }
};

// Binds only when the event carries a client process record. With a null record takeImage stores
// nothing, and setContextImpl returns false rather than describe another process.
class ClientFileItemProvider : public FileItemProviderBase<ClientFileItemProvider> {
public:
    static constexpr std::wstring_view kGroupName = L"ClientFileItem";

protected:
    bool setContextImpl(IConditionEvaluationCtx& context) override {
        class GetPathVisitor : public FilePathVisitorBase {
        public:
            using FilePathVisitorBase::FilePathVisitorBase;
            bool visitWmiExecutionEvent(const WmiExecutionEvent* event) override {
                return takeImage(event->clientProcess.get());
            }
            bool visitWmiQueryEvent(const WmiQueryEvent* event) override {
                return takeImage(event->clientProcess.get());
            }
        };
        findPath<GetPathVisitor>(context);
        return path_ != nullptr;
    }
};

// The server stores a path as a mount point (its known-path id), a directory row and a
// file-name row. The JOIN call reaches the rows the condition means and remembers their
// columns; the condition call, which the comparator always makes after it, reads them.
template <class P>
class FileItemProviderBaseSQLTranslator : public P, public IRulesPropertiesProvidersSQLTranslator {
public:
    using Ids = FileItemProviderBase<P>;

    explicit FileItemProviderBaseSQLTranslator(const ISqlTranslationContext* context)
        : IRulesPropertiesProvidersSQLTranslator(context) {}

    std::vector<JoinStatement> getPropertyTableJoinStatement(std::uint32_t id,
                                                             EOperationType operation) override {
        // The ids are numbered so that one comparison is enough: 0 to 6 pass, while IsSelf, which
        // is 7, is refused before any JOIN is built.
        if (id > Ids::ADS) {
            throw UnsupportedRuleSyntax(
                "FileItemProviderSQLTranslator::getPropertyTableJoinStatement unsupported "
                "property");
        }
        return chooseColumns(id, operation);
    }

    // The JOIN call has chosen the columns for the operation; they are read as left.
    std::string getPropertyConditionStatement(std::uint32_t id,
                                              const ConditionCallback& toComparison,
                                              EOperationType) override {
        const std::string& file = fileNameColumn_;
        // Reads the column members that the preceding JOIN call has set. That call fills only what
        // the property needs, so a case may use only the columns its id asked for: Path must not
        // touch the file name, and the name properties must not touch the directory.
        switch (id) {
            case Ids::FileNameWithoutExtension: {
                // The whole name, or the name with an extension after it.
                const std::string cs = compare(toComparison, true, file, "");
                // The value takes the place of {0}, so "report" becomes the pattern "report.%". It
                // covers "report.txt" but not "reports.txt", as the dot is part of the pattern.
                // The comparison without the pattern is needed as well, for a file named just
                // "report".
                const std::string csWithExtension = compare(toComparison, true, file, "{0}.%");
                const std::string ci = compare(toComparison, false, file, "");
                const std::string ciWithExtension = compare(toComparison, false, file, "{0}.%");
                // AND binds tighter than OR in SQL, so the text falls into a Linux half and an
                // other half, and the inner parentheses keep each pair of name tests together. The
                // outer OR is bare: whoever joins this text to further conditions must put
                // parentheses around it. When the mount point is NULL neither half can be true.
                return fmt::format("{0} >= {1} AND ({2} OR {3}) OR {0} < {1} AND ({4} OR {5})",
                                   mountPointColumn_, known_path_ids::kLinuxRoot, cs,
                                   csWithExtension, ci, ciWithExtension);
            }
            case Ids::Extension:
                // The value "gz" becomes "%.gz", which matches "a.gz" and "a.tar.gz" but not a
                // file called "gz", since the dot is required.
                return caseSplit(toComparison, "%.{0}");
            case Ids::PathProperty:
                // The third column is left empty because Path means the directory without the file
                // name, as in the in-memory PathView. The JOIN call has not set fileNameColumn_
                // for this id.
                return toComparison(SQLPropertyAccessStatement(
                    SqlPathColumns{mountPointColumn_, dirNameColumn_, {}}, context()));
            case Ids::FullPath:
                return toComparison(SQLPropertyAccessStatement(
                    SqlPathColumns{mountPointColumn_, dirNameColumn_, file}, context()));
            case Ids::FileName:
                return caseSplit(toComparison, "");
            case Ids::NameLength:
                // The extension is removed on the server before the length is taken, so that the
                // number compared stands for the stem, as NameLength does in memory.
                return toComparison(SQLPropertyAccessStatement(
                    SqlNumberColumn{expandWithPrefix(
                        *context(), "#STRLEN(#FUNCTION.CALL{fnRemoveFileExtension}({0}))", file)},
                    context()));
            case Ids::ADS:
                // A stream name follows a colon at the end of the stored file name: the value
                // "data" becomes "%:data" and matches "a.txt:data".
                return caseSplit(toComparison, "%:{0}");
            default:
                throw UnsupportedRuleSyntax(
                    "FileItemProviderSQLTranslator::getPropertyConditionStatement unsupported "
                    "property");
        }
    }

protected:
    // Sets the alias prefix and the columns the property needs; returns the JOINs that
    // reach them. Named apart from the interface's JOIN call so that it hides no overload.
    virtual std::vector<JoinStatement> chooseColumns(std::uint32_t id,
                                                     EOperationType operation) = 0;

    // The image of the process joined as "<prefix>_processes".
    std::vector<JoinStatement> processImageClauses(std::uint32_t id) {
        // Needs aliasPrefix_ set and "<prefix>_processes" already joined, since each ON clause
        // refers to it. With the prefix "parent_event", the file row is joined as
        // parent_event_modules_files on parent_event_processes.fileId. Path takes only the
        // directory join, FullPath both, the other ids only the file join. These are left joins,
        // so a process without a matching row stays in the result, with NULL as its name.
        std::vector<JoinStatement> joins;
        if (id != Ids::PathProperty) {
            joins.push_back(JoinStatementBuilder("modules_file", LeftJoin)
                                .as(fmt::format("{}_modules_files", aliasPrefix_))
                                .on("mfId", fmt::format("{}_processes.fileId", aliasPrefix_))
                                .build());
            fileNameColumn_ = fmt::format("{0}_modules_files.mfName", aliasPrefix_);
        }
        if (id == Ids::PathProperty || id == Ids::FullPath) {
            joins.push_back(JoinStatementBuilder("modules_directory", LeftJoin)
                                .as(fmt::format("{}_modules_directories", aliasPrefix_))
                                .on("mdId", fmt::format("{}_processes.dirId", aliasPrefix_))
                                .build());
            dirNameColumn_ = fmt::format("{0}_modules_directories.mdName", aliasPrefix_);
        }
        // The mount point is a column of the process row itself and needs no further join; it is
        // set for each property because the case split reads it too.
        mountPointColumn_ = fmt::format("{0}_processes.mountPoint", aliasPrefix_);
        return joins;
    }

    // State handed from the JOIN call to the condition call. Columns that a property does not need
    // keep their earlier value, so the two calls for one condition must not be interleaved with
    // those for another on the same translator.
    std::string aliasPrefix_;
    std::string fileNameColumn_;
    std::string dirNameColumn_;
    std::string mountPointColumn_;

private:
    std::string compare(const ConditionCallback& toComparison, bool caseSensitive,
                        const std::string& column, std::string_view valueTemplate) const {
        // Both arms are wrapped in Access because the two column structs are different types, and
        // the conditional operator needs a common one.
        SQLPropertyAccessStatement::Access access =
            caseSensitive ? SQLPropertyAccessStatement::Access(
                                SqlStringColumn{column, std::string(valueTemplate)})
                          : SQLPropertyAccessStatement::Access(
                                SqlLowerCaseStringColumn{column, std::string(valueTemplate)});
        return toComparison(SQLPropertyAccessStatement(std::move(access), context()));
    }

    // Linux mount points compare names with case, the others without.
    std::string caseSplit(const ConditionCallback& toComparison,
                          std::string_view valueTemplate) const {
        // toComparison runs twice, once for each way of comparing, and the mount point decides per
        // row which result counts. The bound is inclusive: an id equal to kLinuxRoot compares with
        // case. In memory isLinuxId makes this choice, and the two must agree for a rule to give
        // the same answer in both places.
        const std::string cs = compare(toComparison, true, fileNameColumn_, valueTemplate);
        const std::string ci = compare(toComparison, false, fileNameColumn_, valueTemplate);
        return fmt::format("{0} >= {1} AND {2} OR {0} < {1} AND {3}", mountPointColumn_,
                           known_path_ids::kLinuxRoot, cs, ci);
    }
};

// The operations whose event row stores the file itself.
constexpr bool storesFilePath(EOperationType operation) {
    // An operation that is not listed is not taken as having a file in its event row.
    // chooseColumns then tries the target process and, failing that, refuses the rule, so adding
    // an operation here requires that its events fill fileId, dirId and mountPoint.
    switch (operation) {
        case WriteFile:
        case DeleteFile:
        case RenameFile:
        case TruncateFile:
        case CreateProcess:
        case ModuleDrop:
        case LoadDLL:
        case OpenProcess:
        case ReadFile:
        case CreateNamedPipe:
        case LoadDriver:
        case UnloadDriver:
        case SetFileAttribute:
            return true;
        default:
            return false;
    }
}

class FileItemProviderSQLTranslator : public FileItemProviderBaseSQLTranslator<FileItemProvider> {
public:
    using FileItemProviderBaseSQLTranslator::FileItemProviderBaseSQLTranslator;

protected:
    std::vector<JoinStatement> chooseColumns(std::uint32_t id, EOperationType operation) override {
        // What the condition stands on is settled before the operation is looked at: for a process
        // or its parent, the image is meant whatever the event did.
        switch (context()->conditionTarget()) {
            case SqlConditionTarget::Process:
                // The rule's SQL joins the process itself under "<prefix>_processes".
                aliasPrefix_ = "event";
                return processImageClauses(id);
            case SqlConditionTarget::ParentProcess:
                aliasPrefix_ = "parent_event";
                return processImageClauses(id);
            case SqlConditionTarget::Operation:
                break;
        }
        if (storesFilePath(operation)) {
            aliasPrefix_ = "event";
            std::vector<JoinStatement> joins;
            if (id != PathProperty) {
                // The resulting alias event_files differs from event_modules_files, which the
                // process branch builds from the same prefix, so the two kinds of join do not
                // clash in name.
                joins.push_back(JoinStatementBuilder("files", LeftJoin)
                                    .as(fmt::format("{}_files", aliasPrefix_))
                                    .on("fileId", "events.fileId")
                                    .build());
                fileNameColumn_ = fmt::format("{0}_files.fileName", aliasPrefix_);
            }
            if (id == PathProperty || id == FullPath) {
                joins.push_back(JoinStatementBuilder("directories", LeftJoin)
                                    .as(fmt::format("{}_directories", aliasPrefix_))
                                    .on("dirId", "events.dirId")
                                    .build());
                dirNameColumn_ = fmt::format("{0}_directories.dirName", aliasPrefix_);
            }
            mountPointColumn_ = "events.mountPoint";
            return joins;
        }
        if (operation == CodeInjection || operation == WmiExecution) {
            aliasPrefix_ = "event_target";
            // This join has to come first, because the image joins added after it refer to
            // event_target_processes in their ON clauses.
            std::vector<JoinStatement> joins{eventTargetProcessJoin()};
            // The returned vector lives until the loop ends, so its elements can be moved out
            // rather than copied.
            for (JoinStatement& join : processImageClauses(id)) {
                joins.push_back(std::move(join));
            }
            return joins;
        }
        throw UnsupportedRuleSyntax(
            "FileItemProviderSQLTranslator::getPropertyTableJoinStatement unsupported property");
    }
};

class DestFileItemProviderSQLTranslator
    : public FileItemProviderBaseSQLTranslator<DestFileItemProvider> {
public:
    using FileItemProviderBaseSQLTranslator::FileItemProviderBaseSQLTranslator;

protected:
    // Only a rename has a new name, whatever the conditions stand on.
    std::vector<JoinStatement> chooseColumns(std::uint32_t id, EOperationType operation) override {
        // Checked here, before any alias is chosen, so that an operation other than a rename ends
        // in an exception and not in a query that joins nothing.
        if (operation != RenameFile) {
            throw UnsupportedRuleSyntax(
                "DestFileItemProviderSQLTranslator::getPropertyTableJoinStatement unsupported "
                "property");
        }
        aliasPrefix_ = "event";
        // The writer keeps the new path of a rename beside the event, by the event's id.
        std::vector<JoinStatement> joins{JoinStatementBuilder("file_rename_events", LeftJoin)
                                             .as(fmt::format("{}_file_rename", aliasPrefix_))
                                             .on("eventId", "events.eventId")
                                             .build()};
        // The file and directory rows are reached through the rename row, not through events, so
        // these joins must follow it. Their aliases, such as event_file_rename_files, stay apart
        // from FileItem's event_files, which leaves room for both the old and the new name in one
        // query.
        if (id != PathProperty) {
            joins.push_back(JoinStatementBuilder("files", LeftJoin)
                                .as(fmt::format("{}_file_rename_files", aliasPrefix_))
                                .on("fileId", fmt::format("{}_file_rename.fileId", aliasPrefix_))
                                .build());
            fileNameColumn_ = fmt::format("{0}_file_rename_files.fileName", aliasPrefix_);
        }
        if (id == PathProperty || id == FullPath) {
            joins.push_back(JoinStatementBuilder("directories", LeftJoin)
                                .as(fmt::format("{}_file_rename_directories", aliasPrefix_))
                                .on("dirId", fmt::format("{}_file_rename.dirId", aliasPrefix_))
                                .build());
            dirNameColumn_ = fmt::format("{0}_file_rename_directories.dirName", aliasPrefix_);
        }
        mountPointColumn_ = fmt::format("{0}_file_rename.mountPoint", aliasPrefix_);
        return joins;
    }
};

// Defined down here because the translator derives from FileItemProvider and both classes must be
// complete first. The translator gets only the context; the path bound to this provider is not
// passed on.
std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> FileItemProvider::createSQLTranslator(
    const ISqlTranslationContext* context) const {
    return std::make_unique<FileItemProviderSQLTranslator>(context);
}

std::unique_ptr<IRulesPropertiesProvidersSQLTranslator> DestFileItemProvider::createSQLTranslator(
    const ISqlTranslationContext* context) const {
    return std::make_unique<DestFileItemProviderSQLTranslator>(context);
}

}  // namespace

// The provider classes have internal linkage, so other source files reach them through these
// create functions. A new provider is unbound: its path_ is null and it answers no property until
// a context has been set.
std::unique_ptr<IPropertiesProvider> createFileItemProvider() {
    return std::make_unique<FileItemProvider>();
}

std::unique_ptr<IPropertiesProvider> createDestFileItemProvider() {
    return std::make_unique<DestFileItemProvider>();
}

std::unique_ptr<IPropertiesProvider> createClientFileItemProvider() {
    return std::make_unique<ClientFileItemProvider>();
}

}  // namespace rules
