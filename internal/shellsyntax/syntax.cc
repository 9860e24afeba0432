#include "internal/shellsyntax/syntax.h"

namespace tovra::shellsyntax {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kWord: return "Word";
    case Kind::kLit: return "Lit";
    case Kind::kSglQuoted: return "SglQuoted";
    case Kind::kDblQuoted: return "DblQuoted";
    case Kind::kParamExp: return "ParamExp";
    case Kind::kCmdSubst: return "CmdSubst";
    case Kind::kArithmExp: return "ArithmExp";
    case Kind::kProcSubst: return "ProcSubst";
    case Kind::kExtGlob: return "ExtGlob";
    case Kind::kStmt: return "Stmt";
    case Kind::kRedirect: return "Redirect";
    case Kind::kAssign: return "Assign";
    case Kind::kArrayExpr: return "ArrayExpr";
    case Kind::kArrayElem: return "ArrayElem";
    case Kind::kCallExpr: return "CallExpr";
    case Kind::kBinaryCmd: return "BinaryCmd";
    case Kind::kBlock: return "Block";
    case Kind::kSubshell: return "Subshell";
    case Kind::kIfClause: return "IfClause";
    case Kind::kWhileClause: return "WhileClause";
    case Kind::kForClause: return "ForClause";
    case Kind::kWordIter: return "WordIter";
    case Kind::kCStyleLoop: return "CStyleLoop";
    case Kind::kCaseClause: return "CaseClause";
    case Kind::kCaseItem: return "CaseItem";
    case Kind::kFuncDecl: return "FuncDecl";
    case Kind::kDeclClause: return "DeclClause";
    case Kind::kTimeClause: return "TimeClause";
    case Kind::kCoprocClause: return "CoprocClause";
    case Kind::kArithmCmd: return "ArithmCmd";
    case Kind::kTestClause: return "TestClause";
    case Kind::kLetClause: return "LetClause";
    case Kind::kArithBinary: return "ArithBinary";
    case Kind::kArithUnary: return "ArithUnary";
    case Kind::kArithTernary: return "ArithTernary";
    case Kind::kArithParen: return "ArithParen";
    case Kind::kTestBinary: return "TestBinary";
    case Kind::kTestUnary: return "TestUnary";
    case Kind::kTestParen: return "TestParen";
  }
  return "?";
}

std::string_view ParamOpText(ParamOp op) {
  switch (op) {
    case ParamOp::kNone: return "";
    case ParamOp::kDefault: return "-";
    case ParamOp::kDefaultNull: return ":-";
    case ParamOp::kAssign: return "=";
    case ParamOp::kAssignNull: return ":=";
    case ParamOp::kError: return "?";
    case ParamOp::kErrorNull: return ":?";
    case ParamOp::kAlternate: return "+";
    case ParamOp::kAlternateNull: return ":+";
    case ParamOp::kRemPrefix: return "#";
    case ParamOp::kRemLongPrefix: return "##";
    case ParamOp::kRemSuffix: return "%";
    case ParamOp::kRemLongSuffix: return "%%";
    case ParamOp::kReplace: return "/";
    case ParamOp::kReplaceAll: return "//";
    case ParamOp::kReplacePrefix: return "/#";
    case ParamOp::kReplaceSuffix: return "/%";
    case ParamOp::kUpperFirst: return "^";
    case ParamOp::kUpperAll: return "^^";
    case ParamOp::kLowerFirst: return ",";
    case ParamOp::kLowerAll: return ",,";
    case ParamOp::kSlice: return ":";
    case ParamOp::kTransform: return "@";
    case ParamOp::kNamesStar: return "!*";
    case ParamOp::kNamesAt: return "!@";
    case ParamOp::kInvalid: return "?invalid";
  }
  return "";
}

std::string_view RedirOpText(RedirOp op) {
  switch (op) {
    case RedirOp::kIn: return "<";
    case RedirOp::kOut: return ">";
    case RedirOp::kAppend: return ">>";
    case RedirOp::kInOut: return "<>";
    case RedirOp::kDupIn: return "<&";
    case RedirOp::kDupOut: return ">&";
    case RedirOp::kClobber: return ">|";
    case RedirOp::kHeredoc: return "<<";
    case RedirOp::kDashHeredoc: return "<<-";
    case RedirOp::kHerestring: return "<<<";
    case RedirOp::kAllOut: return "&>";
    case RedirOp::kAllAppend: return "&>>";
  }
  return "";
}

std::string_view BinCmdOpText(BinCmdOp op) {
  switch (op) {
    case BinCmdOp::kAndAnd: return "&&";
    case BinCmdOp::kOrOr: return "||";
    case BinCmdOp::kPipe: return "|";
    case BinCmdOp::kPipeAll: return "|&";
  }
  return "";
}

std::string_view CaseOpText(CaseOp op) {
  switch (op) {
    case CaseOp::kBreak: return ";;";
    case CaseOp::kFallthrough: return ";&";
    case CaseOp::kResume: return ";;&";
    case CaseOp::kNone: return "";
  }
  return "";
}

}  // namespace tovra::shellsyntax
